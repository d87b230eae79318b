# Turns the pages in static/ into one C++ source of string literals, so the server carries them and
# never reads them from disk. Run as: cmake -DSRC_DIR=<static dir> -DOUT=<file.cpp>
# -DNAMES=<a;b;c> -P embed_pages.cmake
cmake_minimum_required(VERSION 3.25)

set(body "// Generated from static/ by embed_pages.cmake; edit the pages, not this file.\n")
string(APPEND body "#include \"pages/embedded.hpp\"\n\nnamespace qs::pages {\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(name IN LISTS NAMES)
  file(READ "${SRC_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexLen)
  math(EXPR size "${hexLen} / 2")
  # A string literal (not a byte array) keeps the table constant-initialised: it is usable from any
  # static initialiser and costs nothing at start-up. 64 bytes per line keeps diffs readable.
  string(APPEND body "constexpr char kPage${index}[${size} + 1] =\n")
  set(pos 0)
  while(pos LESS hexLen)
    string(SUBSTRING "${hex}" ${pos} 128 chunk)
    string(REGEX REPLACE "(..)" "\\\\x\\1" chunk "${chunk}")
    string(APPEND body "    \"${chunk}\"\n")
    math(EXPR pos "${pos} + 128")
  endwhile()
  if(size EQUAL 0)
    string(APPEND body "    \"\"\n")
  endif()
  string(APPEND body "    ;\n\n")
  string(APPEND table "    {\"${name}\", {kPage${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst EmbeddedFile kEmbeddedFiles[] = {\n${table}};\n")
string(APPEND body "const std::size_t kEmbeddedFileCount = ${index};\n\n}  // namespace qs::pages\n")

# Write only on change so that an unrelated rebuild does not recompile the pages.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
