/*
 * Protocol fakes for the file and initial-RAM-disk tests, installed on
 * handles of the fake firmware: a volume (simple file system and file
 * protocols) over files held in memory, and a load-file provider on the
 * initial RAM disk's vendor media path. Both record what was asked of them
 * and can be told to misbehave.
 */
#ifndef XZBOOT_TESTS_UEFI_FILES_FAKE_PROVIDERS_H
#define XZBOOT_TESTS_UEFI_FILES_FAKE_PROVIDERS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware.h"

namespace fake {

struct FakeFileData {
	std::vector<uint8_t> data;
	// What GetInfo reports as FileSize; the data's size when not set.
	std::optional<uint64_t> reported_size;
};

// One volume at a time; its services find it through a process-wide
// pointer, as the firmware's do.
class FakeVolume {
public:
	explicit FakeVolume(FakeFirmware &fw);
	~FakeVolume();

	EFI_HANDLE device() const { return device_; }
	void add_file(const std::u16string &name, std::vector<uint8_t> data,
		      std::optional<uint64_t> reported_size = std::nullopt);

	/* What was asked. */
	std::vector<std::u16string> opened;	 // names handed to Open, in order
	unsigned open_volume_calls = 0;
	unsigned get_info_calls = 0;
	unsigned read_calls = 0;
	std::vector<uint64_t> open_modes;	 // OpenMode of each Open
	std::vector<uint64_t> get_info_sizes;	 // BufferSize handed to GetInfo
	// Instances still open: the root directory and files not yet closed.
	int open_instances() const { return open_instances_; }

	/* Misbehaviour. */
	// The nth call (from 1) of the operation returns the status.
	unsigned fail_open_volume_nth = 0, fail_open_nth = 0, fail_get_info_nth = 0, fail_read_nth = 0;
	EFI_STATUS failure = EFI_DEVICE_ERROR;
	// At most this many bytes per Read; 0: all that is asked.
	uint32_t read_chunk = 0;
	// Read claims this many bytes more than it delivered.
	uint32_t read_overstates = 0;

	struct File {
		EFI_FILE_PROTOCOL protocol;
		FakeVolume *volume;
		const FakeFileData *file; // NULL for the root directory
		uint64_t position;
	};

	static FakeVolume *current;
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs_protocol;
	std::map<std::u16string, FakeFileData> files;
	std::vector<File *> instances; // every File made, freed at the end
	int open_instances_ = 0;
	unsigned open_calls_ = 0;
	EFI_HANDLE device_;

	File *new_instance(const FakeFileData *file);
};

// EFI_LOAD_FILE2_PROTOCOL serving an initial RAM disk, on a handle that
// carries the device path it is installed under.
class FakeInitrdProvider {
public:
	FakeInitrdProvider(FakeFirmware &fw, std::vector<uint8_t> device_path, std::vector<uint8_t> data);
	~FakeInitrdProvider();

	struct Request {
		std::vector<uint8_t> file_path; // the path handed over, end node included
		uint8_t boot_policy;
		uint64_t buffer_size;	  // as handed in
		bool has_buffer;
	};
	std::vector<Request> requests;

	/* Misbehaviour. */
	std::optional<EFI_STATUS> probe_status;	   // instead of EFI_BUFFER_TOO_SMALL
	std::optional<uint64_t> probe_size;	   // instead of the data's size
	std::optional<EFI_STATUS> load_status;	   // instead of success
	std::optional<uint64_t> delivered_size;	   // reported by the load instead of the real count

	struct Instance {
		EFI_LOAD_FILE2_PROTOCOL protocol;
		FakeInitrdProvider *provider;
	};
	Instance instance;
	std::vector<uint8_t> path;
	std::vector<uint8_t> data;
};

// The initial RAM disk's vendor media path, written out byte by byte.
std::vector<uint8_t> initrd_media_path_bytes();

} // namespace fake

#endif
