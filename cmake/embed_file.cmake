# Writes OUT: the bytes of the file IN as one array and a function NAME (qualified, e.g.
# kvt::track::detail::circuits_json) returning them as a string_view. Bytes, not a literal,
# so nothing is escaped and the text is exactly the file.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX MATCH "^(.*)::([^:]*)$" _ "${NAME}")
set(ns "${CMAKE_MATCH_1}")
set(fn "${CMAKE_MATCH_2}")
set(body "// Generated from ${FILE_NAME}; do not edit.\n#include <string_view>\n\nnamespace ${ns} {\nnamespace {\nconst char bytes[] = {${bytes} 0};\n}  // namespace\n\nstd::string_view ${fn}() { return std::string_view(bytes, ${size}); }\n\n}  // namespace ${ns}\n")
file(WRITE ${OUT}.new "${body}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
