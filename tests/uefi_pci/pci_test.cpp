// PCI bus-master shutdown over PCI I/O instances of the test's own: which
// devices lose their drivers, which bridges lose bus mastering, in which
// order, and what failures print.
#include <algorithm>
#include <string>
#include <vector>

#include "firmware_test.h"

using fake::Service;

namespace {

// One device's PCI I/O protocol and the part of its configuration space
// that the shutdown looks at.
struct Device {
	// Must stay the first member: device_of casts the protocol pointer that the stub passes back
	// to the Device around it.
	EFI_PCI_IO_PROTOCOL protocol;
	const char *name;
	UINTN bus;
	// Base class in the high byte and subclass in the low one, as a 16-bit read at 0x0A returns
	// them: 0x0604 is a PCI-to-PCI bridge, 0x0300 a VGA controller.
	uint16_t class_code;
	// The command register at 0x04. Bit 2 (0x0004) is bus mastering; the other bits must survive
	// the shutdown.
	uint16_t command;
	bool location_fails = false;
	bool read_fails = false;
	bool write_fails = false;
	// Unlike read_fails, this leaves the class code readable, so the device is still recognised as
	// a bridge before its command read fails.
	bool command_read_fails = false;
};

std::vector<std::string> events; // disconnects and writes, in order

Device *device_of(EFI_PCI_IO_PROTOCOL *protocol)
{
	return reinterpret_cast<Device *>(protocol);
}

EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
			       UINTN *function)
{
	Device *d = device_of(self);
	// Fails before any output is written, so the caller's location variables keep whatever they
	// held.
	if (d->location_fails)
		return EFI_DEVICE_ERROR;
	*segment = 0;
	*bus = d->bus;
	*device = 3;
	*function = 0;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI config_read(EFI_PCI_IO_PROTOCOL *self, UINT32 width, UINT32 offset, UINTN count, VOID *buffer)
{
	Device *d = device_of(self);
	EXPECT_EQ(width, EfiPciIoWidthUint16);
	EXPECT_EQ(count, 1u);
	auto *value = static_cast<uint16_t *>(buffer);
	// A failing read may still leave bytes behind; the stub must not use them.
	if (d->read_fails || (offset == 0x04 && d->command_read_fails)) {
		*value = 0xFFFF;
		return EFI_DEVICE_ERROR;
	}
	switch (offset) {
	case 0x04:
		*value = d->command;
		return EFI_SUCCESS;
	case 0x0A:
		*value = d->class_code;
		return EFI_SUCCESS;
	// Only the command register and the class code are modelled; a read anywhere else fails the
	// test.
	default:
		ADD_FAILURE() << "read at " << offset;
		return EFI_UNSUPPORTED;
	}
}

EFI_STATUS EFIAPI config_write(EFI_PCI_IO_PROTOCOL *self, UINT32 width, UINT32 offset, UINTN count, VOID *buffer)
{
	Device *d = device_of(self);
	EXPECT_EQ(width, EfiPciIoWidthUint16);
	EXPECT_EQ(count, 1u);
	EXPECT_EQ(offset, 0x04u);
	// Logged before the failure check, so a refused write still appears in events while the
	// command value stays as it was.
	events.push_back(std::string("write ") + d->name);
	if (d->write_fails)
		return EFI_DEVICE_ERROR;
	d->command = *static_cast<uint16_t *>(buffer);
	return EFI_SUCCESS;
}

class StopPciDma : public FirmwareTest {
protected:
	void SetUp() override
	{
		FirmwareTest::SetUp();
		events.clear();
		fw.on_call(Service::DisconnectController, [](unsigned) { events.push_back("disconnect"); });
	}

	// Devices in the order LocateHandle reports them.
	void add(std::vector<Device> list)
	{
		// The list is moved in before any address is taken, because the firmware keeps pointers to
		// the protocols inside these elements. Call add once per test and don't resize devices
		// afterwards.
		devices = std::move(list);
		for (Device &d : devices) {
			d.protocol.GetLocation = get_location;
			d.protocol.Pci.Read = config_read;
			d.protocol.Pci.Write = config_write;
			EFI_HANDLE handle = fw.new_handle();
			fw.install_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &d.protocol);
			// Handles are pushed in device order, so handles[i] belongs to devices[i];
			// disconnected() relies on that index.
			handles.push_back(handle);
		}
	}

	std::vector<std::string> disconnected() const
	{
		std::vector<std::string> names;
		for (const fake::Call &call : fw.calls_of(Service::DisconnectController)) {
			EXPECT_EQ(call.args[1], 0u) << "no driver image";
			EXPECT_EQ(call.args[2], 0u) << "no child";
			auto it = std::find(handles.begin(), handles.end(), reinterpret_cast<EFI_HANDLE>(call.args[0]));
			// A handle that add did not create shows as "?" and so fails the comparison instead of
			// indexing past devices.
			names.push_back(it == handles.end() ? "?" : devices[it - handles.begin()].name);
		}
		return names;
	}

	std::string console() const
	{
		std::string text = fw.console_utf8();
		// The firmware console carries \r\n line ends; dropping \r lets the expected texts use \n
		// alone.
		text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
		return text;
	}

	std::vector<Device> devices;
	std::vector<EFI_HANDLE> handles;
};

TEST_F(StopPciDma, NoPciDevicesDoesNothing)
{
	stub_stop_pci_dma();
	// The size probe alone settles that there are no devices, so no buffer is allocated and no
	// second LocateHandle follows.
	EXPECT_EQ(fw.count(Service::LocateHandle), 1u);
	EXPECT_EQ(fw.count(Service::AllocatePool), 0u);
	EXPECT_EQ(console(), "");
}

TEST_F(StopPciDma, DisconnectsBehindBridgesThenClearsBridgeBusMastering)
{
	add({
		{{}, "nic on bus 0", 0, 0x0200, 0x0006},
		{{}, "root bridge", 0, 0x0604, 0x0147},
		{{}, "vga behind", 1, 0x0300, 0x0007},
		{{}, "display behind", 1, 0x0301, 0x0007},
		{{}, "disk behind", 2, 0x0106, 0x0006},
		{{}, "idle bridge behind", 1, 0x0604, 0x0003},
		{{}, "bridge behind", 1, 0x0604, 0x0004},
	});
	stub_stop_pci_dma();

	// Devices on bus 0 keep their drivers, and so does the VGA controller behind the bridge. Class
	// 0x0301 is a display too but not VGA, so it is disconnected.
	EXPECT_EQ(disconnected(), (std::vector<std::string>{"display behind", "disk behind", "idle bridge behind",
							    "bridge behind"}));
	// Only bridges change, and only in bit 2: 0x0147 becomes 0x0143 and 0x0004 becomes 0. The disk
	// keeps 0x0006 although its driver was disconnected.
	const uint16_t commands[] = {0x0006, 0x0143, 0x0007, 0x0007, 0x0006, 0x0003, 0x0000};
	for (size_t i = 0; i < devices.size(); i++)
		EXPECT_EQ(devices[i].command, commands[i]) << devices[i].name;
	// Every disconnect comes before the first write; bridges with bus
	// mastering already off are read and not written.
	EXPECT_EQ(events, (std::vector<std::string>{"disconnect", "disconnect", "disconnect", "disconnect",
						    "write root bridge", "write bridge behind"}));
	EXPECT_EQ(console(), "");
}

TEST_F(StopPciDma, FailingDeviceQueriesSkipThatDeviceOnly)
{
	add({
		{{}, "no location", 1, 0x0200, 0x0006, /*location_fails=*/true},
		{{}, "unreadable bridge", 1, 0x0604, 0x0004, false, /*read_fails=*/true},
		{{}, "bridge with failing write", 0, 0x0604, 0x0004, false, false, /*write_fails=*/true},
		{{}, "bridge with unreadable command", 0, 0x0604, 0x0004, false, false, false,
		 /*command_read_fails=*/true},
		{{}, "bridge", 0, 0x0604, 0x0004},
	});
	stub_stop_pci_dma();

	// The two devices on bus 1 are the ones whose location or class can't be read, and neither may
	// be disconnected on a guess. The rest sit on bus 0.
	EXPECT_TRUE(disconnected().empty());
	// The refused write doesn't end the pass, since the last bridge is still written. The bridge
	// with the unreadable command gets no write, as its 0xFFFF is not a value to build on.
	EXPECT_EQ(events, (std::vector<std::string>{"write bridge with failing write", "write bridge"}));
	EXPECT_EQ(devices[3].command, 0x0004u);
	EXPECT_EQ(devices[4].command, 0u);
	// One line for five devices: the failed write is reported, while failed queries pass silently.
	EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\n");
}

struct HandleProtocolFailure {
	const char *name;
	unsigned nth; // 1: the disconnect pass, 2: the bridge pass
	std::vector<std::string> disconnected;
	uint16_t command;
};

class StopPciDmaHandleProtocolFails : public StopPciDma,
				      public testing::WithParamInterface<HandleProtocolFailure> {};

TEST_P(StopPciDmaHandleProtocolFails, SkipsTheDeviceInThatPassOnly)
{
	add({{{}, "bridge behind", 1, 0x0604, 0x0004}});
	// With a single device, each pass opens the protocol once, so the call number selects the
	// pass.
	fw.fail(Service::HandleProtocol, GetParam().nth, EFI_UNSUPPORTED);
	stub_stop_pci_dma();
	EXPECT_EQ(disconnected(), GetParam().disconnected);
	EXPECT_EQ(devices[0].command, GetParam().command);
}

// If the first pass fails, the driver stays but the bridge still goes from 0x0004 to 0. If the
// second fails, the driver is already disconnected and the command stays 0x0004.
INSTANTIATE_TEST_SUITE_P(
	Passes, StopPciDmaHandleProtocolFails,
	testing::Values(HandleProtocolFailure{"disconnect_pass", 1, {}, 0x0000},
			HandleProtocolFailure{"bridge_pass", 2, {"bridge behind"}, 0x0004}),
	[](const testing::TestParamInfo<HandleProtocolFailure> &info) { return std::string(info.param.name); });

struct LocateFailure {
	const char *name;
	Service service;
	unsigned nth;
	const char *message;
};

class StopPciDmaLocateFails : public StopPciDma, public testing::WithParamInterface<LocateFailure> {};

// A failure before the devices are walked touches none of them and leaves
// nothing allocated (the fixture's leak check).
TEST_P(StopPciDmaLocateFails, PrintsAndTouchesNoDevice)
{
	add({{{}, "bridge behind", 1, 0x0604, 0x0004}});
	fw.fail(GetParam().service, GetParam().nth, EFI_DEVICE_ERROR);
	stub_stop_pci_dma();
	EXPECT_EQ(console(), std::string("EFI stub: ") + GetParam().message);
	// HandleProtocol is the first call made for a device, so a count of zero shows that neither
	// pass began.
	EXPECT_EQ(fw.count(Service::HandleProtocol), 0u);
	EXPECT_EQ(devices[0].command, 0x0004u);
}

// The cases follow the order of the calls: LocateHandle for the size, AllocatePool for the buffer,
// LocateHandle again to fill it. In the last case the buffer already exists, so it must be freed
// on the way out.
INSTANTIATE_TEST_SUITE_P(
	Steps, StopPciDmaLocateFails,
	testing::Values(LocateFailure{"size_probe", Service::LocateHandle, 1, "ERROR: Failed to locate PCI I/O handles'\n"},
			LocateFailure{"pool", Service::AllocatePool, 1,
				      "ERROR: Failed to allocate memory for 'pci_handle'\n"},
			LocateFailure{"fetch", Service::LocateHandle, 2, "ERROR: Failed to locate PCI I/O handles'\n"}),
	[](const testing::TestParamInfo<LocateFailure> &info) { return std::string(info.param.name); });

} // namespace
