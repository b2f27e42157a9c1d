/*
 * Builds the built-in catalog settings from the release origin, key and prefix constants.
 */
#include "official/catalogs.hpp"
#include "official/release_settings.hpp"

namespace ulvenard::official {

OfficialCatalogSettings built_in_catalog_settings() {
    // The prefix is stored with a newline appended.
    return OfficialCatalogSettings{std::string(RELEASE_ORIGIN), std::string(RELEASE_KEY),
                                   std::string(RELEASE_PREFIX) + "\n"};
}

} // namespace ulvenard::official
