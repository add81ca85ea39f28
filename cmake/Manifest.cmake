# The application's identity, read from manifest/manifest.json, the one place it is
# written: the project version, the package and the desktop files all take it from here.
# Included before project(), so that the project's version is the manifest's.

set(TROVIK_MANIFEST_FILE ${CMAKE_CURRENT_LIST_DIR}/../manifest/manifest.json)
cmake_path(NORMAL_PATH TROVIK_MANIFEST_FILE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TROVIK_MANIFEST_FILE})
file(READ ${TROVIK_MANIFEST_FILE} _trovik_manifest)
string(JSON TROVIK_PRODUCT_NAME GET ${_trovik_manifest} product_name)
string(JSON TROVIK_VERSION GET ${_trovik_manifest} version)
string(JSON TROVIK_IDENTIFIER GET ${_trovik_manifest} identifier)
string(JSON TROVIK_DESCRIPTION GET ${_trovik_manifest} package description)
string(JSON TROVIK_PACKAGE_NAME GET ${_trovik_manifest} package package_name)
# The frontend folder (relative to the manifest) and the bundle icons (relative to the
# project root), as absolute paths.
string(JSON _trovik_frontend GET ${_trovik_manifest} build frontend_dist)
cmake_path(GET TROVIK_MANIFEST_FILE PARENT_PATH _trovik_manifest_dir)
cmake_path(ABSOLUTE_PATH _trovik_frontend BASE_DIRECTORY ${_trovik_manifest_dir} NORMALIZE
  OUTPUT_VARIABLE TROVIK_FRONTEND_DIR)
cmake_path(GET _trovik_manifest_dir PARENT_PATH _trovik_root)
set(TROVIK_BUNDLE_ICONS)
string(JSON _trovik_icon_count LENGTH ${_trovik_manifest} bundle icons)
math(EXPR _trovik_last_icon "${_trovik_icon_count} - 1")
foreach(_trovik_i RANGE ${_trovik_last_icon})
  string(JSON _trovik_icon GET ${_trovik_manifest} bundle icons ${_trovik_i})
  list(APPEND TROVIK_BUNDLE_ICONS ${_trovik_root}/${_trovik_icon})
endforeach()
unset(_trovik_manifest)
