#pragma once

#include "update/Updater.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

/// An updater whose flag the test sets, from whichever thread it likes: the report comes on
/// that thread, as a framework's key-value observation would deliver it.
class FakeUpdater : public Updater {
public:
    bool canCheckForUpdates() const override {
        std::lock_guard lock(m_mutex);
        m_readingThreads.push_back(std::this_thread::get_id());
        return m_flag.load();
    }
    void checkForUpdates() override { ++checkCount; }

    void setFlag(bool value) {
        m_flag = value;
        emit canCheckForUpdatesChanged();
    }
    void setFlagOnAnotherThread(bool value) {
        std::thread([this, value] { setFlag(value); }).join();
    }
    std::vector<std::thread::id> readingThreads() const {
        std::lock_guard lock(m_mutex);
        return m_readingThreads;
    }

    std::atomic<int> checkCount{0};

private:
    std::atomic<bool> m_flag{false};
    mutable std::mutex m_mutex;
    mutable std::vector<std::thread::id> m_readingThreads;
};
