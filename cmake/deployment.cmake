# Deployment values come from config/deployment.json; any of them can be overridden at configure
# time with -DKAVESK_<NAME>=value. They reach the code through the generated header deployment.hpp.
set(_deployment_file ${CMAKE_CURRENT_SOURCE_DIR}/config/deployment.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_deployment_file})
file(READ ${_deployment_file} _deployment_json)

set(_deployment_keys
  siteRoot downloadHost codeHostingFallback storageMirrorHost storageMirrorBucket joinDomain
  joinPlaceholderAddress webview2BootstrapperUrl vcRedistX64Url
  launcherUpdatePublicKey clientManifestPublicKey clientDeveloperMarker publisherTitleListKey)

set(_deployment_lines "")
foreach(key IN LISTS _deployment_keys)
  string(REGEX REPLACE "([A-Z])" "_\\1" _upper "${key}")
  string(TOUPPER "${_upper}" _upper)
  set(_var KAVESK_${_upper})
  string(JSON _default ERROR_VARIABLE _missing GET "${_deployment_json}" ${key})
  if(_missing)
    set(_default "")
  endif()
  # Only a -D on the command line creates the cache entry, so an edit of the JSON file always counts
  # unless the value was overridden on purpose.
  if(DEFINED CACHE{${_var}})
    set(_value "${${_var}}")
  else()
    set(_value "${_default}")
  endif()
  string(REPLACE "\\" "\\\\" _escaped "${_value}")
  string(REPLACE "\"" "\\\"" _escaped "${_escaped}")
  string(APPEND _deployment_lines "inline constexpr std::string_view ${key} = \"${_escaped}\";\n")
endforeach()

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deployment.hpp.in
"// Generated from config/deployment.json at configure time.
#pragma once
#include <string_view>

namespace kavesk::deployment {
${_deployment_lines}inline constexpr std::string_view product_version = \"${PROJECT_VERSION}\";
}  // namespace kavesk::deployment
")
# Copied only when it changed, so a reconfigure does not rebuild everything.
configure_file(${CMAKE_CURRENT_BINARY_DIR}/deployment.hpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/deployment.hpp COPYONLY)
