# Writes a C++ source file that holds the given files as byte arrays.
# Usage: cmake -DOUTPUT=out.cpp -DFILES="name=path;name=path" -P embed.cmake
set(body "")
set(table "")
set(index 0)
foreach(entry IN LISTS FILES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(([^,]*,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "alignas(16) const char file${index}[] = {\n${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(file${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from the files under web/. Do not edit.
#include \"http/assets.h\"

#include <array>

namespace movinara {
namespace {
${body}
const std::array<Asset, ${index}> table = {{
${table}}};
} // namespace

std::span<const Asset> assets() { return table; }
} // namespace movinara
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
