// The shared view of the links for the HTTP side.
#include "bridge_view.h"

#include <algorithm>

void link_view::add(const std::string &peer, const std::string &device) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_at_.emplace(peer, device);
}

void link_view::drop(const std::string &peer, const std::string &device) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [a, e] = devices_at_.equal_range(peer);
    for (auto it = a; it != e; ++it) {
        if (it->second != device) continue;
        devices_at_.erase(it);
        break;
    }
    // Its source goes too, before the cleared link topic comes back from the broker.
    if (auto l = sources_.find(device); l != sources_.end() && l->second == peer) sources_.erase(l);
}

void link_view::set_source(const std::string &device, const std::optional<std::string> &source) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source)
        sources_[device] = *source;
    else
        sources_.erase(device);
}

bool link_view::linked_anywhere(const std::string &device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_.count(device) != 0;
}

std::vector<std::string> link_view::devices_at(const std::string &address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    auto [a, e] = devices_at_.equal_range(address);
    for (auto it = a; it != e; ++it) out.push_back(it->second);
    // Boxes whose frame link is at another instance (HTTP may land here).
    for (const auto &[dev, src] : sources_)
        if (src == address && std::find(out.begin(), out.end(), dev) == out.end()) out.push_back(dev);
    return out;
}

void link_view::set_config(const std::string &device, const std::string &body) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (body.empty())
        configs_.erase(device);
    else
        configs_[device] = body;
}

std::optional<std::string> link_view::config(const std::string &device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = configs_.find(device);
    if (it == configs_.end()) return std::nullopt;
    return it->second;
}

void link_view::note_clip(clip_note_t note) {
    std::lock_guard<std::mutex> lock(mutex_);
    clip_notes_.push_back(std::move(note));
}

std::vector<link_view::clip_note_t> link_view::take_clip_notes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<clip_note_t> out;
    out.swap(clip_notes_);
    return out;
}
