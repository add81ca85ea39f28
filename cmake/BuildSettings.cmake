# Build settings of Trovik Desktop. Every value is fixed when the program is built;
# override any of them with -D on the cmake command line (tests do, for their own hosts).

set(TROVIK_DASHBOARD_URL "https://dashboard.trovik.app" CACHE STRING
    "Origin of the production dashboard (https, no path, no trailing slash)")
set(TROVIK_STAGING_DASHBOARD_URL "https://staging.dashboard.trovik.app" CACHE STRING
    "Origin of the staging dashboard (https, no path, no trailing slash)")
set(TROVIK_UPDATER_ENDPOINT "https://desktop-updates.trovik.app/channels/stable/latest.json" CACHE STRING
    "Update manifest URL of the desktop self-updater")
set(TROVIK_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEQwNTc4RjVDMjY3M0YyMzgKUldRNDhuTW1YSTlYMEFkM1YzRThIWm1mVkppTDdyZlA1aUlEa3MwRmxXb2N3U2xOWnU0ei9FTDQK" CACHE STRING
    "Base64 of the minisign public-key file that signs desktop update packages")
set(TROVIK_CLI_RELEASE_HOST "https://releases.trovik.app" CACHE STRING
    "Release host of the command-line tool's archives (scheme and host, no trailing slash)")
set(TROVIK_CLI_RELEASE_PUBKEY "RWQfQk5JTFK8ld8Y/Fi3dTIZI/KjyM6LmSVUPOVOPui1wup0lnrLGCK9" CACHE STRING
    "minisign public key (the Base64 key line) that signs the command-line tool's archives")
set(TROVIK_PACKAGE_FORMAT "" CACHE STRING
    "The package this build is made for: \"deb\" (the package presets), or empty")
if(NOT TROVIK_PACKAGE_FORMAT MATCHES "^(deb)?$")
  message(FATAL_ERROR "TROVIK_PACKAGE_FORMAT is \"deb\" or empty, not \"${TROVIK_PACKAGE_FORMAT}\"")
endif()
