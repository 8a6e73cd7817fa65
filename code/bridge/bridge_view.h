#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What the HTTP side knows of the links, shared between the bridge's loop and the HTTP thread
// under one lock: the boxes logged in here by address, where every instance's boxes are linked
// from (the retained link topics), the configurations set through MQTT, and the clips stored
// but not yet announced.
class link_view {
   public:
    struct clip_note_t {
        std::string device, json;
    };

    // A box logged in here from peer; and its end.
    void add(const std::string &peer, const std::string &device);
    void drop(const std::string &peer, const std::string &device);
    // The link topic of a device, at any instance: its source, or none when the link ended.
    void set_source(const std::string &device, const std::optional<std::string> &source);
    bool linked_anywhere(const std::string &device) const;
    // The devices logged in from an address, here or at another instance.
    std::vector<std::string> devices_at(const std::string &address) const;

    // An empty configuration removes it.
    void set_config(const std::string &device, const std::string &body);
    std::optional<std::string> config(const std::string &device) const;

    void note_clip(clip_note_t note);
    std::vector<clip_note_t> take_clip_notes();

   private:
    mutable std::mutex mutex_;
    std::multimap<std::string, std::string> devices_at_;  // address -> device logged in here
    std::map<std::string, std::string> sources_;          // device -> address of its link
    std::map<std::string, std::string> configs_;
    std::vector<clip_note_t> clip_notes_;
};
