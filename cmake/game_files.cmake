# The game file list goes into the program byte for byte: its SHA-256 identifies the list, so the
# bytes are copied as numbers, never re-encoded as text. Nothing reads the file at run time.
set(_game_files_json ${CMAKE_CURRENT_SOURCE_DIR}/config/game-files.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_game_files_json})
file(READ ${_game_files_json} _game_files_hex HEX)
string(LENGTH "${_game_files_hex}" _game_files_hex_length)
math(EXPR _game_files_size "${_game_files_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _game_files_bytes "${_game_files_hex}")

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/game_files_data.cpp.in
"// Generated from config/game-files.json at configure time.
#include <string_view>

namespace kavesk::game {
namespace {
constexpr char bytes[${_game_files_size} + 1] = {${_game_files_bytes}'\\0'};
}  // namespace
std::string_view game_manifest_text() { return {bytes, ${_game_files_size}}; }
}  // namespace kavesk::game
")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/game_files_data.cpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/game_files_data.cpp COPYONLY)
list(APPEND KAVESK_GENERATED_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/generated/game_files_data.cpp)
