// The per-drive directory cache. Every drive holds one; this part keeps the volume label, which
// every kind of drive reports. The host-directory drives add the name cache.
#pragma once
#include <string>

class DirectoryCache {
public:
    // Does nothing once a label was stored without allowing updates (a label given at mount time
    // wins over automatic ones); otherwise the label becomes the formatted text.
    void StoreLabel(const char* text, bool cd_label, bool allow_update);
    const char* Label() const { return label_.c_str(); }

private:
    std::string label_;
    bool label_updatable_ = true;
};
