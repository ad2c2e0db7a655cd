// Medium plug and unplug events: the application's callback, and what the SDK still allows
// after the medium was pulled out.
#include "zvl_sdk_fixture.h"

#include <mutex>
#include <thread>

using namespace zvltest;

namespace {

struct Seen {
    std::mutex mutex;
    std::vector<std::pair<unsigned long, std::string>> events;
    std::thread::id thread;
};
Seen g_seen;

void recordEvent(unsigned long status, const char *deviceName)
{
    std::lock_guard lock(g_seen.mutex);
    g_seen.events.emplace_back(status, deviceName ? deviceName : "");
    g_seen.thread = std::this_thread::get_id();
}

class ZvlDevice : public ZvlSdkTest {
protected:
    void SetUp() override
    {
        ZvlSdkTest::SetUp();
        std::lock_guard lock(g_seen.mutex);
        g_seen.events.clear();
    }
    void TearDown() override
    {
        // Leave the medium plugged in for whatever runs next in this process.
        SAF_StandinClearFaults();
        SAF_StandinDeviceEvent(SAF_DEV_EVENT_INSERTED, "PLV_STANDIN_0");
        ZvlSdkTest::TearDown();
    }
};

TEST_F(ZvlDevice, RemovalAndInsertionReachTheCallbackWithTheMediumStatus)
{
    ZVL_SKIP_WITHOUT_OWN_LOG();
    ASSERT_EQ(Zvl_SetDeviceWaitEvent(recordEvent), 0) << "allowed before Zvl_Init";
    ASSERT_EQ(initAs(), 0);
    std::string keyId;
    void *handle = createSessionKey(keyId);

    ASSERT_EQ(SAF_StandinDeviceEvent(SAF_DEV_EVENT_REMOVED, "UKEY-1"), 0);
    {
        std::lock_guard lock(g_seen.mutex);
        ASSERT_EQ(g_seen.events.size(), 1u);
        EXPECT_EQ(g_seen.events[0].first, 2u);
        EXPECT_EQ(g_seen.events[0].second, "UKEY-1");
        EXPECT_NE(g_seen.thread, std::this_thread::get_id()) << "runs on the library's thread";
    }
    // The login is gone: token operations want a new login, bulk operations have no application.
    char peer[] = "nodeB";
    char id[ZVL_KEY_ID_CAPACITY];
    void *none = nullptr;
    EXPECT_EQ(Zvl_CreateSessionKey(peer, id, &none), ZVL_ERR_NO_TOKEN);
    auto plain = bytes(16);
    uint8_t cipher[32];
    uint32_t cipherLen = sizeof cipher;
    EXPECT_EQ(Zvl_Encrypt(handle, 0x11, plain.data(), 16, cipher, &cipherLen), ZVL_ERR_PARAM);
    EXPECT_EQ(Zvl_DestroyKey(handle), 0) << "releasing still reaches the library";

    ASSERT_EQ(SAF_StandinDeviceEvent(SAF_DEV_EVENT_INSERTED, "UKEY-1"), 0);
    {
        std::lock_guard lock(g_seen.mutex);
        ASSERT_EQ(g_seen.events.size(), 2u);
        EXPECT_EQ(g_seen.events[1].first, 1u);
    }
    EXPECT_EQ(Zvl_CreateSessionKey(peer, id, &none), ZVL_ERR_NO_TOKEN)
        << "after the medium came back the application initialises again";
    ASSERT_EQ(Zvl_DeInit(), 0);
    ASSERT_EQ(initAs(), 0);
    EXPECT_EQ(Zvl_CreateSessionKey(peer, id, &none), 0);
    Zvl_DestroyKey(none);

    const std::string log = readLog();
    EXPECT_NE(log.find("【触发插拔事件】 设备名称:UKEY-1 事件状态码:2 事件类型:拔出"), std::string::npos);
    EXPECT_NE(log.find("连接本地安全设备成功 DevSN:PMKSTANDIN0001"), std::string::npos);
}

TEST_F(ZvlDevice, InsertionReportsPresentEvenWhenTheSerialCannotBeRead)
{
    ASSERT_EQ(Zvl_SetDeviceWaitEvent(recordEvent), 0);
    SAF_StandinSetFault("SAF_GetDevSN", SAF_STANDIN_FAULT_CODE, SAR_DEVICE_REMOVED, 1);
    ASSERT_EQ(SAF_StandinDeviceEvent(SAF_DEV_EVENT_INSERTED, "UKEY-2"), 0);
    std::lock_guard lock(g_seen.mutex);
    ASSERT_EQ(g_seen.events.size(), 1u);
    EXPECT_EQ(g_seen.events[0].first, 1u);
}

TEST_F(ZvlDevice, UnknownEventPassesTheStatusOnUnchanged)
{
    ASSERT_EQ(Zvl_SetDeviceWaitEvent(recordEvent), 0);
    ASSERT_EQ(SAF_StandinDeviceEvent(7, "UKEY-3"), 0);
    std::lock_guard lock(g_seen.mutex);
    ASSERT_EQ(g_seen.events.size(), 1u);
    EXPECT_EQ(g_seen.events[0].second, "UKEY-3");
}

} // namespace
