// The Bluetooth device list as the found-device callback fills it from the module's
// reports: one entry per address, names kept inside their buffers, never an entry
// past the tenth. Names are allocated to their exact length, so a read past a name
// without a terminator is a fault the address sanitizer reports.
#include "tests/bluetooth.h"

#include <gtest/gtest.h>
#include <string.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "tests/tests.h"

namespace {

struct Report {
    std::vector<uint8_t> addr;  // empty: no address property
    std::string name;
    bool has_name = true;
    int name_len = -1;  // the length field when not the name's own size
};

// Delivers one report as a module would: each value in a buffer of its own size.
void deliver(const Report& r) {
    std::vector<BluetoothProperty> props;
    std::unique_ptr<uint8_t[]> name_buf;
    std::unique_ptr<uint8_t[]> addr_buf;
    if (r.has_name) {
        name_buf.reset(new uint8_t[r.name.size() ? r.name.size() : 1]);
        memcpy(name_buf.get(), r.name.data(), r.name.size());
        int len = r.name_len >= 0 ? r.name_len : static_cast<int>(r.name.size());
        props.push_back({BT_PROPERTY_BDNAME, len, name_buf.get()});
    }
    if (!r.addr.empty()) {
        addr_buf.reset(new uint8_t[r.addr.size()]);
        memcpy(addr_buf.get(), r.addr.data(), r.addr.size());
        props.push_back({BT_PROPERTY_BDADDR, static_cast<int>(r.addr.size()), addr_buf.get()});
    }
    props.push_back({99, 0, nullptr});  // an unknown property is ignored
    bt_device_found_cb(static_cast<int>(props.size()), props.data());
}

std::vector<uint8_t> address(uint8_t last) {
    return {0x5C, 0xF3, 0x70, 0x0A, 0xB1, last};
}

struct Entry {
    std::string mac;
    std::string name;
};

std::vector<Entry> list() {
    std::vector<Entry> out;
    for (int i = 0; i < sBtDeviceCount; ++i) out.push_back({sBtDevices[i].mac, sBtDevices[i].name});
    return out;
}

class BtDeviceList : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(sBtDevices, 0, sizeof sBtDevices);
        sBtDeviceCount = 0;
    }
};

TEST_F(BtDeviceList, OneEntryPerAddressWithTheFirstName) {
    const std::string log = logged([] {
        deliver({address(1), "velmora-pad"});
        deliver({address(1), "renamed"});
        deliver({address(0x2B), "vlmr-watch"});
        deliver({address(1), "velmora-pad"});
    });
    ASSERT_EQ(list().size(), 2u);
    EXPECT_EQ(list()[0].mac, "5C:F3:70:0A:B1:01");
    EXPECT_EQ(list()[0].name, "velmora-pad");
    EXPECT_EQ(list()[1].mac, "5C:F3:70:0A:B1:2B");
    EXPECT_EQ(list()[1].name, "vlmr-watch");
    EXPECT_NE(log.find("mmi_bt: Insert the new bt mac : 5C:F3:70:0A:B1:2B name: vlmr-watch"),
              std::string::npos)
        << log;
}

TEST_F(BtDeviceList, TheBackgroundResultPassesOnceTheListHoldsADevice) {
    // No scan has run in this process: the list alone decides, whoever filled it.
    EXPECT_EQ(bt_get_result(), VERDICT_FAIL);
    deliver({address(7), "velmora-pad"});
    EXPECT_EQ(bt_get_result(), VERDICT_PASS);
}

TEST_F(BtDeviceList, NamesStayInsideTheirBuffers) {
    const std::string name248(248, 'v');
    const struct {
        const char* what;
        Report report;
        std::string stored;
    } cases[] = {
        {"248 bytes without a terminator", {address(1), name248}, name248},
        {"longer than 248 bytes is cut",
         {address(2), std::string(300, 'w')},
         std::string(248, 'w')},
        {"length beyond 16 bits counts its low bits",
         {address(3), "vlmr-tag", true, 0x10004},
         "vlmr"},
        {"no name property", {address(4), "", false}, ""},
        {"format characters are data", {address(5), "%s%n%x vlmr"}, "%s%n%x vlmr"},
    };
    for (const auto& c : cases) deliver(c.report);
    ASSERT_EQ(list().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(list()[i].name, cases[i].stored) << cases[i].what;
    }
}

TEST_F(BtDeviceList, AddressReports) {
    deliver({{}, "vlmr-no-address"});    // all-zero address, empty text
    deliver({{1, 2, 3}, "vlmr-short"});  // too short to be an address: as if absent
    deliver({address(9), "vlmr-nine"});
    ASSERT_EQ(list().size(), 2u);
    EXPECT_EQ(list()[0].mac, "");
    EXPECT_EQ(list()[0].name, "vlmr-no-address");
    EXPECT_EQ(list()[1].mac, "5C:F3:70:0A:B1:09");
}

TEST_F(BtDeviceList, AnEleventhDeviceIsNeverWritten) {
    BtDevice guard_copy[BT_MAX_DEVICES];
    const std::string log = logged([&] {
        for (uint8_t i = 0; i < 12; ++i) deliver({address(i), "velmora-" + std::to_string(i)});
        memcpy(guard_copy, sBtDevices, sizeof guard_copy);
        deliver({address(0), "velmora-0 again"});
    });
    EXPECT_EQ(sBtDeviceCount, BT_MAX_DEVICES);
    EXPECT_EQ(list().back().name, "velmora-9");
    EXPECT_EQ(memcmp(guard_copy, sBtDevices, sizeof guard_copy), 0);
    EXPECT_NE(log.find("device list full"), std::string::npos) << log;
}

TEST(BtCallbacks, RecordHoldsTheThreeCallbacks) {
    EXPECT_EQ(sBtCallbacks.size, sizeof(BluetoothCallbacks));
    EXPECT_EQ(sBtCallbacks.adapter_state_changed, bt_adapter_state_cb);
    EXPECT_EQ(sBtCallbacks.device_found, bt_device_found_cb);
    EXPECT_EQ(sBtCallbacks.discovery_state_changed, bt_discovery_state_cb);
    EXPECT_EQ(sBtCallbacks.adapter_properties, nullptr);
    EXPECT_EQ(sBtCallbacks.le_test_mode, nullptr);
}

TEST(BtCallbacks, AdapterStateSetsTheEnabledFlag) {
    const struct {
        int state;
        uint8_t enabled;
        const char* line;
    } cases[] = {
        {BT_STATE_ON, 1, "ADAPTER STATE UPDATED : ON"},
        {BT_STATE_OFF, 0, "ADAPTER STATE UPDATED : OFF"},
        {7, 0, "ADAPTER STATE UPDATED : ON"},  // not on, though not zero
    };
    for (const auto& c : cases) {
        const std::string log = logged([&] { bt_adapter_state_cb(c.state); });
        EXPECT_EQ(sBtEnabled, c.enabled) << c.state;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

}  // namespace
