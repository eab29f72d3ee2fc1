// The HID access layer on the fake hidapi library.
#include <gtest/gtest.h>

#include "hid_fixture.h"

using fake_hid::Device;
using paxel::HidDevicePtr;
using std::chrono::milliseconds;

namespace {

// The path as the layer reads it: one character per byte.
std::string fromLatin1(const std::string& bytes) {
  std::string out;
  // The unsigned loop variable matters: where char is signed, a byte from 0x80 up would be
  // negative and pass the test for plain ASCII.
  for (unsigned char c : bytes) {
    // ASCII bytes stay as they are. Any other byte becomes the two-byte UTF-8 form of the code
    // point with the same value: 0xE9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The fixture shares its name with the class under test, so the tests have to write paxel::Hid for
// the layer itself.
class Hid : public HidFixture {
 protected:
  // Lists the devices and gives the one added here.
  HidDevicePtr listed(const Device& device) {
    // The fake must know the device before the listing runs. Devices added earlier in the same
    // test are listed too, hence the search by path in the converted form.
    fake_hid::addDevice(device);
    auto devices = on([] { return paxel::Hid::getDevices(); });
    for (const auto& listed : devices) {
      if (listed->path == fromLatin1(device.path)) return listed;
    }
    // ADD_FAILURE records the failure without returning, so this non-void function can still hand
    // back null.
    ADD_FAILURE() << "not listed: " << device.path;
    return nullptr;
  }
  // Turns the outcome of a call into text that a test can compare. The exception is caught inside
  // the function given to on(), and a HidException is told apart by its toString(), which starts
  // with the type name.
  template <typename F>
  std::string errorOf(F fn) {
    return on([fn] {
      try {
        fn();
      } catch (const paxel::HidException& e) {
        return e.toString();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      // A call that wrongly succeeds gives this text, so the comparison in the test fails visibly.
      return std::string("no error");
    });
  }
};

TEST_F(Hid, ListsDevicesInOrderWithTheirFieldsAndExitsTheLibrary) {
  Device a{.path = "/dev/hidraw0", .vendorId = 0x0b0e, .productId = 0x245e, .serialNumber = std::nullopt,
           .releaseNumber = 0x0203, .manufacturer = L"Jabra", .productName = L"Link \u00fc", .usagePage = 0x0B,
           .usage = 0x05, .interfaceNumber = -1};
  Device b{.path = "/dev/hidraw1", .manufacturer = std::nullopt, .productName = std::nullopt, .usagePage = 0x01};
  fake_hid::addDevice(a);
  fake_hid::addDevice(b);
  auto devices = on([] { return paxel::Hid::getDevices(); });
  ASSERT_EQ(devices.size(), 2u);
  // A null serial number (and null strings) read as "", not a failed listing.
  EXPECT_EQ(devices[0]->serialNumber, "");
  // The library's wide strings come out as UTF-8.
  EXPECT_EQ(devices[0]->productName, "Link \u00fc");
  EXPECT_EQ(devices[1]->manufacturer, "");
  EXPECT_EQ(devices[1]->usagePage, 0x01);
  EXPECT_FALSE(devices[0]->isOpen());
  // Numbers print as lower-case hex without leading zeros, 0x0b0e as 0xb0e; only the interface
  // number is decimal, as it can be -1. The id equals the path here.
  EXPECT_EQ(devices[0]->toString(),
            "HidDevice [\nid=/dev/hidraw0\npath=/dev/hidraw0\nvendorId=0xb0e\nproductId=0x245e\nserialNumber=\n"
            "releaseNumber=0x203\nmanufacturer=Jabra\nproductName=Link \u00fc\nusagePage=0xb\nusage=0x5\n"
            "interfaceNumber=-1\n]");
  // No device is open after the listing, so the library is released at once.
  EXPECT_EQ(fake_hid::exitCalls(), 1);
  auto again = on([] { return paxel::Hid::getDevices(); });
  // Both sides are dereferenced, so the devices' own comparison decides and not the pointers.
  EXPECT_TRUE(*again[0] == *devices[0]);
  EXPECT_FALSE(*again[1] == *devices[0]);
}

TEST_F(Hid, NoDevicesGivesAnEmptyListAndExits) {
  EXPECT_TRUE(on([] { return paxel::Hid::getDevices(); }).empty());
  EXPECT_EQ(fake_hid::exitCalls(), 1);
}

TEST_F(Hid, OpenAndCloseGuardTheirStateAndTheLastCloseExits) {
  auto device = listed({.path = "/dev/hidraw0"});
  // The listing has already caused an exit, so the later checks count from here.
  int exitsAfterListing = fake_hid::exitCalls();
  on([&] { device->open(); });
  // State errors come without the "HidException: " prefix that failures of the library carry.
  EXPECT_EQ(errorOf([device] { device->open(); }), "Device is already open.");
  EXPECT_TRUE(on([&] { return device->isOpen(); }));
  EXPECT_EQ(fake_hid::openHandles(), 1);
  // An open device keeps the library in use; the exit comes only with the close below.
  EXPECT_EQ(fake_hid::exitCalls(), exitsAfterListing);
  on([&] { device->close(); });
  EXPECT_EQ(fake_hid::openHandles(), 0);
  EXPECT_EQ(fake_hid::exitCalls(), exitsAfterListing + 1);
  EXPECT_EQ(errorOf([device] { device->close(); }), "Device is not open.");
  EXPECT_EQ(errorOf([device] { device->sendReport({1}, 1); }), "Device is not open.");
  // Still valid after close, and listing works again.
  on([&] { device->open(); });
  on([&] { device->close(); });
  EXPECT_EQ(on([] { return paxel::Hid::getDevices(); }).size(), 1u);
}

TEST_F(Hid, OpenFailureCarriesTheLibraryError) {
  auto device = listed({.path = "/dev/hidraw0"});
  // Set after the listing, so only the open fails.
  fake_hid::failOpen("/dev/hidraw0", true);
  EXPECT_EQ(errorOf([device] { device->open(); }),
            "HidException: Failed to open hid device. Error: Permission denied");
  // A failed open must leave the device closed, or a later open would be refused as a second one.
  EXPECT_FALSE(on([&] { return device->isOpen(); }));
}

TEST_F(Hid, PathIsHandedOverOneBytePerCharacter) {
  // The hex escape ends before the r, which is no hex digit, so this is the single byte 0xE9.
  std::string path = "/dev/hid\xe9raw";  // a byte that is no UTF-8
  auto device = listed({.path = path});
  EXPECT_EQ(device->path, "/dev/hid\u00e9raw");
  on([&] { device->open(); });
  // The two UTF-8 bytes of the listed path must shrink to the one original byte again, or the
  // library would be asked for another file name.
  EXPECT_EQ(fake_hid::lastOpenedPath(), path);
  on([&] { device->close(); });
}

TEST_F(Hid, SendWritesTheIdThenTheData) {
  auto device = listed({.path = "/dev/hidraw0"});
  on([&] {
    device->open();
    // The report id is the second argument but the first byte written.
    device->sendReport({0xa, 0xb, 0xc}, 5);
  });
  auto writes = fake_hid::writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].bytes, (std::vector<std::uint8_t>{5, 0xa, 0xb, 0xc}));
  fake_hid::failNextWrite("/dev/hidraw0");
  // The message counts the id as well: three data bytes and the id make 4.
  EXPECT_EQ(errorOf([device] { device->sendReport({1, 2, 3}, 5); }),
            "HidException: Failed to write 4 bytes. Error: I/O error");
}

TEST_F(Hid, DescriptorIsCopiedAndAnEmptyOneIsNoError) {
  auto device = listed({.path = "/dev/hidraw0", .descriptor = {0x05, 0x0b, 0x09, 0x05}});
  EXPECT_EQ(on([&] {
              device->open();
              return device->getReportDescriptor();
            }),
            (std::vector<std::uint8_t>{0x05, 0x0b, 0x09, 0x05}));
  // This device has no descriptor, and the result is an empty vector instead of an exception. The
  // first device is still open during this second listing.
  auto empty = listed({.path = "/dev/hidraw9"});
  EXPECT_TRUE(on([&] {
                empty->open();
                return empty->getReportDescriptor();
              }).empty());
}

// One error text from the library, and whether listening must stop on it.
struct ReadErrorCase {
  std::wstring text;
  bool endsStream;
};

class HidReadErrors : public Hid, public ::testing::WithParamInterface<ReadErrorCase> {};

TEST_P(HidReadErrors, OnlyInterruptedCallsKeepTheStream) {
  auto device = listed({.path = "/dev/hidraw0"});
  // The callbacks hold their own shares of these results, because in the cases that go on the
  // device is still listening when the test body ends.
  auto bytes = std::make_shared<std::vector<int>>();
  auto error = std::make_shared<std::string>();
  // The error sits between two inputs, so byte 3 arrives only if the stream outlives it.
  fake_hid::pushInput("/dev/hidraw0", {1, 2});
  fake_hid::pushReadError("/dev/hidraw0", GetParam().text);
  fake_hid::pushInput("/dev/hidraw0", {3});
  on([&] {
    device->open();
    device->listen([bytes](std::uint8_t b) { bytes->push_back(b); },
                   [error](const std::exception_ptr& e) {
                     try {
                       // An exception_ptr shows its type only when rethrown.
                       std::rethrow_exception(e);
                     } catch (const paxel::HidException& ex) {
                       *error = ex.toString();
                     }
                   });
  });
  advance(milliseconds(50));
  int readsAtEnd = fake_hid::reads();
  advance(milliseconds(50));
  if (GetParam().endsStream) {
    EXPECT_EQ(on([&] { return *bytes; }), (std::vector<int>{1, 2}));
    EXPECT_EQ(on([&] { return *error; }), "HidException: Failed to receive input report. Error: Device gone");
    EXPECT_EQ(fake_hid::reads(), readsAtEnd);
  } else {
    EXPECT_EQ(on([&] { return *bytes; }), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(on([&] { return *error; }), "");
    // Polled every 5 ms: ten more reads in 50 ms.
    EXPECT_EQ(fake_hid::reads(), readsAtEnd + 10);
  }
}

// An interrupted call is recognised by its text, in upper or mixed case and in German too; any
// doubtful match would end the stream and lose byte 3.
INSTANTIATE_TEST_SUITE_P(Cases, HidReadErrors,
                         ::testing::Values(ReadErrorCase{L"Interrupted system call", false},
                                           ReadErrorCase{L"INTERRUPT", false},
                                           ReadErrorCase{L"Unterbrechung w\u00e4hrend des Aufrufs", false},
                                           ReadErrorCase{L"Device gone", true}));

TEST_F(Hid, ClosingTheDeviceEndsTheStream) {
  auto device = listed({.path = "/dev/hidraw0"});
  on([&] {
    device->open();
    device->listen([](std::uint8_t) {}, [](const std::exception_ptr&) {});
  });
  advance(milliseconds(20));
  on([&] { device->close(); });
  // Counted after the close: 20 ms would bring four more reads at one per 5 ms if the polling went
  // on.
  int reads = fake_hid::reads();
  advance(milliseconds(20));
  EXPECT_EQ(fake_hid::reads(), reads);
}

}  // namespace
