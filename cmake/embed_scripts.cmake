# Writes a C++ source holding the helper scripts as byte arrays, so the
# binary carries them exactly as they are in scripts/ (no escaping rules).
# remote.sh also goes in a second form, the one that travels with every ssh
# call: comment lines emptied, then gzip level 9. Doing that here keeps
# compression out of the tool's run time and its dependencies.
function(embed_hex var hex out_var)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out_var} "static const unsigned char ${var}_bytes[] = {${bytes}0x00};\nconst std::string_view ${var}{reinterpret_cast<const char*>(${var}_bytes), ${len}};\n" PARENT_SCOPE)
endfunction()

function(embed var path out_var)
  file(READ "${path}" hex HEX)
  embed_hex(${var} "${hex}" text)
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The body the helper evaluates: every line whose first character after
# blanks is "#" emptied (kept as an empty line, so line numbers in the
# helper's messages match the source), carriage returns before line feeds
# dropped, each line ended by one line feed.
function(blanked_body path out_var)
  file(READ "${path}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(ASCII 11 vt)
  string(ASCII 12 ff)
  string(REGEX REPLACE "\n[ \t${vt}${ff}]*#[^\n]*" "\n" text "\n${text}")
  string(SUBSTRING "${text}" 1 -1 text)
  if(NOT text STREQUAL "" AND NOT text MATCHES "\n$")
    string(APPEND text "\n")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

embed(remote_sh "${SH}" sh_text)
embed(remote_ps1 "${PS}" ps_text)

blanked_body("${SH}" body)
set(body_file "${OUT}.remote_sh.body")
set(gz_file "${OUT}.remote_sh.gz")
file(WRITE "${body_file}" "${body}")
file(REMOVE "${gz_file}")
file(ARCHIVE_CREATE OUTPUT "${gz_file}" PATHS "${body_file}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
file(READ "${gz_file}" gz_hex HEX)
# The gzip header's time field (bytes 4 to 7) set to 0, so the same script
# always gives the same bytes.
string(SUBSTRING "${gz_hex}" 0 8 gz_head)
string(SUBSTRING "${gz_hex}" 16 -1 gz_rest)
embed_hex(remote_sh_gz "${gz_head}00000000${gz_rest}" gz_text)
file(REMOVE "${body_file}" "${gz_file}")

file(WRITE "${OUT}.tmp" "#include \"helper/embedded.hpp\"\nnamespace yarvo::embedded {\n${sh_text}${gz_text}${ps_text}}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
