// Session rows as owned sets.
#include "tables/rows.h"

namespace kvt::rows {

Owned session_owned(Row row) {
  Owned owned;
  if (!row.empty()) owned.append(Key{}, std::move(row));
  return owned;
}

}  // namespace kvt::rows
