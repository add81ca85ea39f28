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
unset(_trovik_manifest)
