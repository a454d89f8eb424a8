# Writes OUTPUT, a C++ source defining lumrake::httpserver::NAME as the text
# of INPUT: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_page.cmake
file(READ "${INPUT}" content)
string(FIND "${content}" ")page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string's end marker )page\"")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; edit that file.\n"
  "#include \"streamer/httpserver/status_page.hpp\"\n\n"
  "namespace lumrake::httpserver {\n\n"
  "const std::string_view ${NAME} = R\"page(${content})page\";\n\n"
  "}  // namespace lumrake::httpserver\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
