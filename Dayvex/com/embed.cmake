# cmake -DOUT=file.cpp -DFILES="a.rgs|b.tld" -P embed.cmake
# Writes one byte array per file (NUL-terminated, the size excludes the NUL):
#   extern const unsigned char g_<name>_<ext>[]; extern const unsigned long g_<name>_<ext>_size;
set(_out "// Generated from the server's scripts and type library description; do not edit.\n")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(f ${FILES})
  get_filename_component(_n ${f} NAME)
  string(MAKE_C_IDENTIFIER "g_${_n}" _id)
  file(READ ${f} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _out "extern const unsigned char ${_id}[] = {${_bytes}0x00};\n")
  string(APPEND _out "extern const unsigned long ${_id}_size = ${_size};\n")
endforeach()
file(WRITE ${OUT}.tmp "${_out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
