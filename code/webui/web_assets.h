#pragma once

// The page files (code/webui/www), embedded at build time.

#include <cstddef>

struct web_asset_t {
    const char *name;
    const unsigned char *data;
    size_t size;
};

extern const web_asset_t web_assets[];
extern const size_t web_asset_count;
