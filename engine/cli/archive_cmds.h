// The subcommands that look into the live-timing archive without touching the cache: probe,
// sessions, feeds and fetch, and `resolve`, which turns "latest" into the current session path.
// Each returns the process's exit status, or the error the entry point prints.
#pragma once

#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/io.h"
#include "feed/archive.h"
#include "numerics/error.h"

namespace kvt::cli {

// The per-request timeout of the archive subcommands.
inline constexpr uint64_t QUERY_TIMEOUT_S = 30;

// "latest" (exactly) becomes the "Path" text of the archive's SessionInfo.json (empty when it
// has none); any other text comes back unchanged.
[[nodiscard]] Result<std::string> resolve(std::string_view path, const archive::Archive& archive);
// An archive address taken as its session path (session_arg), then resolve, then the refusal of
// a path that could leave the data root ("not an archive path: ...").
[[nodiscard]] Result<std::string> session_path(std::string_view path, const archive::Archive& archive);
// A file the archive does not have, for a season index or a session: the same error with what
// to do next, "List … with `kvt-engine sessions {year}`." (the session path's year, or YEAR for
// a season). Any other error comes back as it is.
Error with_listing_hint(const Error& e, std::string_view session_path = {});

// What this machine reaches with and without the token; fails only on the unauthenticated reads.
[[nodiscard]] Result<int> execute(const Probe& cmd, Io& io);
// A season's sessions: start, meeting, session and path (or "(not archived)").
[[nodiscard]] Result<int> execute(const Sessions& cmd, Io& io);
// A session's topics and stream paths, by topic name.
[[nodiscard]] Result<int> execute(const Feeds& cmd, Io& io);
// One topic's keyframe, or its stream as JSON lines, to stdout or --out.
[[nodiscard]] Result<int> execute(const Fetch& cmd, Io& io);

}  // namespace kvt::cli
