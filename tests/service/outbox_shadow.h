// A display device's copy of the timing params, as the device keeps it: a "timing" text replaces
// it, a "timing.patch" applies its sets in order, then its deletes. Any other text leaves it.
#pragma once

#include <string>
#include <string_view>

#include "numerics/error.h"
#include "numerics/json.h"
#include "service/outbox.h"

namespace kvt::outbox {

class Shadow {
 public:
  // Takes one text the outbox handed out; the copy after it, or why a patch does not apply.
  Result<const json::Value*> take(std::string_view text) {
    std::string_view method = method_of(text);
    if (method != "timing" && method != "timing.patch") return &copy_;
    auto note = json::parse(text);
    if (!note) return fail("shadow: " + note.error().message());
    const json::Value* params = note->find("params");
    json::Value p = params ? *params : json::Value();
    if (method == "timing") {
      copy_ = p;
      return &copy_;
    }
    const json::Value* set = p.find("set");
    const json::Value* del = p.find("del");
    if (!set || !del || !set->is_arr() || !del->is_arr()) return fail("shadow: a patch without set and del");
    for (const json::Value& pair : set->as_arr()) {
      if (!pair.is_arr() || pair.as_arr().size() != 2 || !pair.as_arr()[0].is_arr()) return fail("shadow: bad set pair");
      const json::Array& path = pair.as_arr()[0].as_arr();
      if (path.empty()) {
        copy_ = pair.as_arr()[1];
        continue;
      }
      auto parent = walk(path);
      if (!parent) return std::unexpected(parent.error());
      const json::Value& last = path.back();
      if (last.is_str() && (*parent)->is_obj()) {
        (*parent)->obj_mut().set(last.as_str(), pair.as_arr()[1]);
      } else if (last.type() == json::Type::U64 && (*parent)->is_arr() &&
                 last.as_u64() < (*parent)->as_arr().size()) {
        (*parent)->arr_mut()[last.as_u64()] = pair.as_arr()[1];
      } else {
        return fail("shadow: a set step that does not fit");
      }
    }
    for (const json::Value& path : del->as_arr()) {
      if (!path.is_arr() || path.as_arr().empty() || !path.as_arr().back().is_str()) return fail("shadow: bad del path");
      auto parent = walk(path.as_arr());
      if (!parent) return std::unexpected(parent.error());
      if (!(*parent)->is_obj() || !(*parent)->obj_mut().erase(path.as_arr().back().as_str()))
        return fail("shadow: a del path that names nothing");
    }
    return &copy_;
  }

  const json::Value& copy() const { return copy_; }

 private:
  // The container that holds the last step of path.
  Result<json::Value*> walk(const json::Array& path) {
    json::Value* at = &copy_;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      const json::Value& step = path[i];
      if (step.is_str() && at->is_obj()) {
        at = at->obj_mut().find(step.as_str());
        if (!at) return fail("shadow: a path through a missing member");
      } else if (step.type() == json::Type::U64 && at->is_arr() && step.as_u64() < at->as_arr().size()) {
        at = &at->arr_mut()[step.as_u64()];
      } else {
        return fail("shadow: a path step that does not fit");
      }
    }
    return at;
  }

  json::Value copy_;
};

}  // namespace kvt::outbox
