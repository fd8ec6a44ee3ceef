# The native-messaging manifest text, shared by the system-wide install rules and by
# scripts/install-user.sh, which runs this file in script mode:
#   cmake -DFAMILY=chromium|firefox -DHOST_PATH=/abs/kelvra-host -DIDS="id1;id2" -DOUT=file -P manifest.cmake
# A browser starts the host only for the extensions named in the manifest, so an id that
# cannot be right is refused here instead of producing a manifest that silently never works.

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/string_definitions.cmake)

set(KELVRA_HOST_NAME_DEFAULT "ru.kelvra.host")

# Chrome, Chromium, Edge, Yandex Browser and Brave ids: 32 letters a..p.
# Firefox ids: an e-mail-like name or a {GUID}.
function(kelvra_check_extension_ids family ids)
  foreach(id IN LISTS ids)
    if(family STREQUAL "chromium")
      string(LENGTH "${id}" length)
      if(NOT id MATCHES "^[a-p]+$" OR NOT length EQUAL 32)
        message(FATAL_ERROR "'${id}' is not a Chromium extension id (32 letters a to p)")
      endif()
    elseif(family STREQUAL "firefox")
      if(NOT id MATCHES "^[A-Za-z0-9._@{}+-]+$")
        message(FATAL_ERROR "'${id}' is not a Firefox extension id (name@domain or {GUID})")
      endif()
    else()
      message(FATAL_ERROR "unknown browser family '${family}'")
    endif()
  endforeach()
endfunction()

# Sets `out` to the manifest of `family` naming the executable `host_path` for `ids`.
function(kelvra_manifest_text out family host_name host_path ids)
  if(NOT IS_ABSOLUTE "${host_path}")
    message(FATAL_ERROR "the host path in a manifest must be absolute, got '${host_path}'")
  endif()
  list(LENGTH ids count)
  if(count EQUAL 0)
    message(FATAL_ERROR "a manifest needs at least one extension id")
  endif()
  kelvra_check_extension_ids(${family} "${ids}")
  set(items "")
  foreach(id IN LISTS ids)
    if(family STREQUAL "chromium")
      list(APPEND items "\"chrome-extension://${id}/\"")
    else()
      list(APPEND items "\"${id}\"")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES items)
  string(JOIN ", " items ${items})
  if(family STREQUAL "chromium")
    set(member "allowed_origins")
  else()
    set(member "allowed_extensions")
  endif()
  kelvra_quoted_string(path_json "${host_path}")
  set(${out} "{
  \"name\": \"${host_name}\",
  \"description\": \"Kelvra electronic signature host\",
  \"path\": ${path_json},
  \"type\": \"stdio\",
  \"${member}\": [${items}]
}
" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(var FAMILY HOST_PATH OUT)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "-D${var}=... is required")
    endif()
  endforeach()
  if(NOT DEFINED HOST_NAME)
    set(HOST_NAME ${KELVRA_HOST_NAME_DEFAULT})
  endif()
  kelvra_manifest_text(text "${FAMILY}" "${HOST_NAME}" "${HOST_PATH}" "${IDS}")
  file(WRITE "${OUT}" "${text}")
endif()
