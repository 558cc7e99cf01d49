# Writes a C++ source holding the helper scripts as byte arrays, so the
# binary carries them exactly as they are in scripts/ (no escaping rules).
function(embed var path out_var)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out_var} "static const unsigned char ${var}_bytes[] = {${bytes}0x00};\nconst std::string_view ${var}{reinterpret_cast<const char*>(${var}_bytes), ${len}};\n" PARENT_SCOPE)
endfunction()

embed(remote_sh "${SH}" sh_text)
embed(remote_ps1 "${PS}" ps_text)
file(WRITE "${OUT}.tmp" "#include \"embedded.hpp\"\nnamespace yarvo::embedded {\n${sh_text}${ps_text}}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
