// Table::write and write_topic: one flat, all-OPTIONAL Parquet file. Layout: "PAR1", one row
// group whose column chunks follow in table order, each a run of DataPage v1 pages (RLE/bit-packed
// definition levels, PLAIN values, ZSTD level 1, cut at about 1 MiB before compression),
// then the Thrift-compact footer, its 4-byte length and "PAR1". Written beside the target
// and renamed over it, so a reader sees the old file or the whole new one.
#include "feed/pq.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "feed/cache.h"
#include "feed/pq_codec.h"
#include "feed/pq_encoding.h"
#include "feed/pq_meta.h"

namespace kvt::pq {

namespace {

constexpr std::size_t PAGE_BYTES = 1 << 20;
// Rows of one page at most, so that a page of nulls or booleans keeps its count far from the
// header's 32-bit limit.
constexpr std::size_t PAGE_ROWS = 1 << 20;
constexpr std::string_view MAGIC = "PAR1";
constexpr std::string_view CREATED_BY = "kvt-engine version " KVT_VERSION;

std::string system_error(int err) { return std::strerror(err); }

meta::SchemaElement schema_of(const std::string& name, Dtype dtype) {
  meta::SchemaElement e;
  e.name = name;
  e.repetition = meta::OPTIONAL;
  switch (dtype) {
    case Dtype::I8:
      e.type = meta::Phys::Int32;
      e.converted = meta::INT_8;
      e.logical.kind = meta::Logical::INTEGER;
      e.logical.bit_width = 8;
      e.logical.is_signed = true;
      break;
    case Dtype::I32: e.type = meta::Phys::Int32; break;
    case Dtype::I64: e.type = meta::Phys::Int64; break;
    case Dtype::F32: e.type = meta::Phys::Float; break;
    case Dtype::F64: e.type = meta::Phys::Double; break;
    case Dtype::Bool: e.type = meta::Phys::Boolean; break;
    case Dtype::Str:
      e.type = meta::Phys::ByteArray;
      e.converted = meta::UTF8;
      e.logical.kind = meta::Logical::STRING;
      break;
    case Dtype::Dt:
      e.type = meta::Phys::Int64;
      e.converted = meta::TIMESTAMP_MILLIS;
      e.logical.kind = meta::Logical::TIMESTAMP;
      e.logical.utc = true;
      e.logical.unit = 1;  // MILLIS
      break;
  }
  return e;
}

template <class T>
void put_le(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// PLAIN values of the non-null elements in [begin, end). V is a column's buffer, or any
// column-like type with value_type, size(), is_null(i), null_count() and view(i) (texts) or
// slots() (the others).
template <class V>
void plain_values(std::string& out, const V& col, std::size_t begin, std::size_t end) {
  using T = typename V::value_type;
  if constexpr (std::is_same_v<T, bool>) {
    unsigned char byte = 0;
    int bit = 0;
    auto slots = col.slots();
    for (std::size_t i = begin; i < end; ++i) {
      if (col.is_null(i)) continue;
      if (slots[i]) byte |= static_cast<unsigned char>(1u << bit);
      if (++bit == 8) {
        out.push_back(static_cast<char>(byte));
        byte = 0;
        bit = 0;
      }
    }
    if (bit) out.push_back(static_cast<char>(byte));
  } else if constexpr (std::is_same_v<T, std::string>) {
    for (std::size_t i = begin; i < end; ++i) {
      if (col.is_null(i)) continue;
      std::string_view s = col.view(i);
      put_le(out, static_cast<std::uint32_t>(s.size()));
      out.append(s);
    }
  } else {
    // INT32 holds I8 sign-extended; the others are stored at their own width.
    using Stored = std::conditional_t<std::is_same_v<T, std::int8_t>, std::int32_t, T>;
    auto slots = col.slots();
    std::size_t at = out.size();
    out.resize(at + (end - begin) * sizeof(Stored));
    char* p = out.data() + at;
    if constexpr (std::is_same_v<Stored, T>) {
      // Without nulls the slots are the page's values as they are.
      if (col.null_count() == 0) {
        if (end > begin) std::memcpy(p, slots.data() + begin, (end - begin) * sizeof(T));
        return;
      }
    }
    for (std::size_t i = begin; i < end; ++i) {
      if (col.is_null(i)) continue;
      Stored s = static_cast<Stored>(slots[i]);
      std::memcpy(p, &s, sizeof(Stored));
      p += sizeof(Stored);
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
  }
}

// Bytes a row adds to a page before compression, for cutting pages near PAGE_BYTES.
template <class V>
std::size_t row_bytes(const V& col, std::size_t i) {
  using T = typename V::value_type;
  if (col.is_null(i)) return 0;
  if constexpr (std::is_same_v<T, std::string>) return 4 + col.view(i).size();
  else if constexpr (std::is_same_v<T, std::int8_t>) return 4;
  else if constexpr (std::is_same_v<T, bool>) return 0;
  else return sizeof(T);
}

struct Chunk {
  std::string bytes;  // page headers and compressed pages
  meta::ColumnMeta meta;
};

class ColumnWriter {
 public:
  explicit ColumnWriter(codec::Zstd& zstd) : zstd_(zstd) {}

  // Encodes one column as pages; nothing but an error text on failure.
  template <class V>
  std::string encode(const V& col, Chunk& chunk) {
    std::size_t n = col.size(), begin = 0;
    chunk.meta.num_values = static_cast<std::int64_t>(n);
    while (begin < n) {
      std::size_t end = begin, bytes = 0;
      // Definition levels take a bit per row at worst; booleans one more.
      constexpr std::size_t per_row_bits = std::is_same_v<typename V::value_type, bool> ? 2 : 1;
      while (end < n && end - begin < PAGE_ROWS && bytes + (end - begin) * per_row_bits / 8 < PAGE_BYTES)
        bytes += row_bytes(col, end++);
      levels_.resize(end - begin);
      if (col.null_count() == 0) {
        std::fill(levels_.begin(), levels_.end(), std::uint8_t{1});
      } else {
        for (std::size_t i = begin; i < end; ++i) levels_[i - begin] = !col.is_null(i);
      }
      page_.clear();
      page_.append(4, '\0');
      enc::rle_levels(page_, levels_);
      auto level_len = static_cast<std::uint32_t>(page_.size() - 4);
      std::memcpy(page_.data(), &level_len, 4);
      plain_values(page_, col, begin, end);
      if (page_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return "page of " + std::to_string(page_.size()) + " bytes is too large";
      compressed_.clear();
      if (!zstd_.compress(page_, compressed_)) return "zstd compression failed";
      meta::PageHeader h;
      h.type = meta::DATA_PAGE;
      h.uncompressed_size = static_cast<std::int32_t>(page_.size());
      h.compressed_size = static_cast<std::int32_t>(compressed_.size());
      h.num_values = static_cast<std::int32_t>(end - begin);
      h.encoding = meta::PLAIN;
      h.def_encoding = meta::RLE;
      std::size_t header_at = chunk.bytes.size();
      meta::serialize(chunk.bytes, h);
      std::size_t header_len = chunk.bytes.size() - header_at;
      chunk.bytes.append(compressed_);
      chunk.meta.total_uncompressed_size += static_cast<std::int64_t>(header_len + page_.size());
      chunk.meta.total_compressed_size += static_cast<std::int64_t>(header_len + compressed_.size());
      begin = end;
    }
    chunk.meta.null_count = static_cast<std::int64_t>(col.null_count());
    return {};
  }

 private:
  codec::Zstd& zstd_;
  std::vector<std::uint8_t> levels_;
  std::string page_, compressed_;
};

// The texts of topic rows as a text column without nulls, read where they are.
struct RowTexts {
  using value_type = std::string;
  const std::vector<TopicRow>& rows;
  std::size_t size() const { return rows.size(); }
  bool is_null(std::size_t) const { return false; }
  std::size_t null_count() const { return 0; }
  std::string_view view(std::size_t i) const { return rows[i].data; }
};

// Writes all of `bytes` to `fd`; false with errno set on failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

namespace {

// Writes the file of `ncols` columns of `rows` rows, names[i] of type dtypes[i], each column's
// pages made by encode(i, writer, chunk) (an error text, or empty).
Result<void> write_file(const std::string& path, const std::vector<std::pair<std::string, std::string>>& metadata,
                        const std::vector<std::string>& names, const std::vector<Dtype>& dtypes, std::size_t rows,
                        const std::function<std::string(std::size_t, ColumnWriter&, Chunk&)>& encode) {
  std::size_t ncols = dtypes.size();
  meta::FileMeta fm;
  fm.version = 2;
  fm.num_rows = static_cast<std::int64_t>(rows);
  fm.created_by = std::string(CREATED_BY);
  meta::SchemaElement root;
  root.name = "schema";
  root.repetition = meta::REQUIRED;
  root.num_children = static_cast<std::int32_t>(ncols);
  fm.schema.push_back(root);
  for (std::size_t i = 0; i < ncols; ++i) fm.schema.push_back(schema_of(names[i], dtypes[i]));
  for (const auto& [k, v] : metadata) fm.key_value.emplace_back(k, v);

  // Streamed into the writer's own temporary file, synced and renamed into place.
  bool opened = false;
  auto written = cache::write_atomic(path, [&](int fd) -> Result<void> {
    opened = true;
    auto write_error = [&](const std::string& what) { return fail(what); };
    if (!write_all(fd, MAGIC)) return write_error(system_error(errno));

    std::int64_t offset = static_cast<std::int64_t>(MAGIC.size());
    if (rows > 0) {
      meta::RowGroup rg;
      rg.num_rows = static_cast<std::int64_t>(rows);
      rg.file_offset = offset;
      std::int64_t compressed_total = 0;
      codec::Zstd zstd;
      ColumnWriter writer(zstd);
      for (std::size_t i = 0; i < ncols; ++i) {
        Chunk chunk;
        chunk.meta.type = *fm.schema[i + 1].type;
        chunk.meta.encodings = {meta::PLAIN, meta::RLE};
        chunk.meta.path = {names[i]};
        chunk.meta.codec = meta::ZSTD;
        chunk.meta.data_page_offset = offset;
        std::string err = encode(i, writer, chunk);
        if (!err.empty()) return write_error("column " + names[i] + ": " + err);
        if (!write_all(fd, chunk.bytes)) return write_error(system_error(errno));
        offset += static_cast<std::int64_t>(chunk.bytes.size());
        rg.total_byte_size += chunk.meta.total_uncompressed_size;
        compressed_total += chunk.meta.total_compressed_size;
        meta::ColumnChunk cc;
        cc.file_offset = chunk.meta.data_page_offset;
        cc.meta = std::move(chunk.meta);
        rg.columns.push_back(std::move(cc));
      }
      rg.total_compressed_size = compressed_total;
      fm.row_groups.push_back(std::move(rg));
    }

    std::string footer;
    meta::serialize(footer, fm);
    auto len = static_cast<std::uint32_t>(footer.size());
    put_le(footer, len);
    footer.append(MAGIC);
    if (!write_all(fd, footer)) return write_error(system_error(errno));
    return {};
  });
  if (written) return {};
  // Said as this writer always said it: which step failed, on which name.
  const std::string& m = written.error().message();
  if (m.starts_with(path + ": ")) return fail("rename into " + m);
  return fail((opened ? "write " : "create ") + m);
}


}  // namespace

Result<void> Table::write(const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& metadata) const {
  std::size_t ncols = std::min(names.size(), cols.size());
  std::size_t rows = ncols ? cols[0].size() : 0;
  for (std::size_t i = 1; i < ncols; ++i)
    if (cols[i].size() != rows)
      return fail(fmt::format("column {} has {} rows, column {} has {}", names[i], cols[i].size(), names[0], rows));
  std::vector<Dtype> dtypes;
  for (std::size_t i = 0; i < ncols; ++i) dtypes.push_back(cols[i].dtype());
  return write_file(path, metadata, names, dtypes, rows, [&](std::size_t i, ColumnWriter& writer, Chunk& chunk) {
    return std::visit([&](const auto& c) { return writer.encode(c, chunk); }, cols[i].data());
  });
}

// The texts are written from the rows where they are: a copy of them all would double the
// memory of the largest topics while they are written.
Result<void> write_topic(const std::string& path, const std::vector<TopicRow>& rows) {
  std::vector<std::int64_t> t;
  std::vector<std::int32_t> seq;
  t.reserve(rows.size());
  seq.reserve(rows.size());
  for (const auto& r : rows) {
    t.push_back(r.t);
    seq.push_back(r.seq);
  }
  const auto ts = Col::I64::of(std::move(t));
  const auto seqs = Col::I32::of(std::move(seq));
  const RowTexts data{rows};
  return write_file(path, {}, {"t", "seq", "data"}, {Dtype::I64, Dtype::I32, Dtype::Str}, rows.size(),
                    [&](std::size_t i, ColumnWriter& writer, Chunk& chunk) {
                      if (i == 0) return writer.encode(ts, chunk);
                      if (i == 1) return writer.encode(seqs, chunk);
                      return writer.encode(data, chunk);
                    });
}

Result<void> write_topic(const std::string& path, std::vector<TopicRow>&& rows) {
  return write_topic(path, static_cast<const std::vector<TopicRow>&>(rows));
}

}  // namespace kvt::pq
