// An ordered map whose every operation holds the map's mutex for its own duration.
#pragma once

#include <map>
#include <mutex>
#include <vector>

namespace ThreadSafe {

template <typename K, typename V>
class map {
public:
    bool find(const K &key, V &value) const
    {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) {
            return false;
        }
        value = it->second;
        return true;
    }
    // Stores the value and hands back the one it replaced (default-constructed when none).
    V exchange(const K &key, V value)
    {
        std::lock_guard lock(mutex_);
        V &slot = map_[key];
        std::swap(slot, value);
        return value;
    }
    bool erase(const K &key, V *removed = nullptr)
    {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) {
            return false;
        }
        if (removed) {
            *removed = std::move(it->second);
        }
        map_.erase(it);
        return true;
    }
    // Empties the map and hands its values back, so they are released outside the lock.
    std::vector<V> clear()
    {
        std::vector<V> values;
        std::lock_guard lock(mutex_);
        for (auto &entry : map_) {
            values.push_back(std::move(entry.second));
        }
        map_.clear();
        return values;
    }
    std::vector<V> values() const
    {
        std::lock_guard lock(mutex_);
        std::vector<V> out;
        for (const auto &entry : map_) {
            out.push_back(entry.second);
        }
        return out;
    }
    size_t size() const
    {
        std::lock_guard lock(mutex_);
        return map_.size();
    }
    bool empty() const
    {
        std::lock_guard lock(mutex_);
        return map_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::map<K, V> map_;
};

} // namespace ThreadSafe
