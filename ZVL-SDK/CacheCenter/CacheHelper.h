// Keyed cache of items. Items are shared: a caller that looked an item up keeps it alive while
// it works with it, even when another thread (the medium's event thread) clears the cache.
#pragma once

#include "CacheCenter/ThreadSafeMap.h"

#include <memory>
#include <string>
#include <vector>

template <typename T>
class CacheHelper {
public:
    using Item = std::shared_ptr<T>;

    // A null item is ignored; an item already under the key is released.
    void AddItem(const std::string &key, Item item)
    {
        if (!item) {
            return;
        }
        Item old = map_.exchange(key, std::move(item)); // released here, outside the map's lock
    }
    Item GetItem(const std::string &key) const
    {
        Item item;
        if (key.empty() || map_.empty() || !map_.find(key, item)) {
            return nullptr;
        }
        return item;
    }
    void Remove(const std::string &key)
    {
        if (key.empty() || map_.empty()) {
            return;
        }
        map_.erase(key);
    }
    void Clear() { map_.clear(); }
    std::vector<Item> GetListItem() const
    {
        std::vector<Item> items;
        for (auto &item : map_.values()) {
            if (item) {
                items.push_back(item);
            }
        }
        return items;
    }
    size_t Size() const { return map_.size(); }

private:
    ThreadSafe::map<std::string, Item> map_;
};
