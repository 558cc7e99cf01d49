# yarvo_helper_rooms(HELPER OUT): the paths of the helper scripts' rooms
# under HELPER (scripts/helper), in the order of HELPER/rooms.txt: a room's
# Unix file (unix/ROOM.sh) and its Windows file (windows/ROOM.ps1), for the
# sides the room's row names. Used by the configure step and by the step
# that joins the rooms, so the two always read the order alike.
function(yarvo_helper_rooms helper out_var)
  file(STRINGS "${helper}/rooms.txt" rows REGEX "^[a-z]")
  set(paths "")
  foreach(row IN LISTS rows)
    string(REGEX MATCHALL "[^ ]+" words "${row}")
    list(POP_FRONT words room)
    foreach(side IN LISTS words)
      if(side STREQUAL "sh")
        list(APPEND paths "${helper}/unix/${room}.sh")
      elseif(side STREQUAL "ps1")
        list(APPEND paths "${helper}/windows/${room}.ps1")
      else()
        message(FATAL_ERROR "${helper}/rooms.txt: room ${room} names the side \"${side}\" (use sh or ps1)")
      endif()
    endforeach()
  endforeach()
  set(${out_var} "${paths}" PARENT_SCOPE)
endfunction()
