// One instance per process in static storage. The creator object makes the instance when the
// library is loaded, so every singleton exists before the first exported call.
#pragma once

template <typename T>
class Singleton {
public:
    static T &Instance()
    {
        static T instance; // built once behind the one-time guard, destroyed at process exit
        (void)creator;
        return instance;
    }

    Singleton(const Singleton &) = delete;
    Singleton &operator=(const Singleton &) = delete;

private:
    struct object_creator {
        object_creator() { Singleton<T>::Instance(); }
    };
    static object_creator creator;
};

template <typename T>
typename Singleton<T>::object_creator Singleton<T>::creator;
