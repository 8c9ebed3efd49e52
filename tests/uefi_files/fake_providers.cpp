/*
 * Serves files and an initial RAM disk from memory through UEFI protocol callbacks, noting the
 * arguments it is called with and failing where a test asks. OpenVolume hands out a root handle
 * and Open further ones, while the call counters, records and failure settings sit in the volume
 * that all its handles share. Most callbacks get from the protocol pointer back to their object by
 * a cast, but OpenVolume goes through the static current pointer, so one volume at a time can be
 * in use. The RAM disk provider puts its device path and its loader on one handle, and answers a
 * size probe separately from the load.
 */
#include "fake_providers.h"

#include <algorithm>
#include <cstring>

namespace fake {

namespace {

// EFI_FILE_INFO as GetInfo writes it: the fixed fields, then the name.
constexpr size_t file_info_name_offset = 80;
constexpr unsigned read_calls_max = 10000;

FakeVolume::File *file_of(EFI_FILE_PROTOCOL *protocol)
{
	// Works only while protocol is the first member of File, so that both share one address.
	return reinterpret_cast<FakeVolume::File *>(protocol);
}

EFI_STATUS EFIAPI file_Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
			    UINT64 OpenMode, UINT64)
{
	FakeVolume *v = file_of(This)->volume;
	v->opened.emplace_back(FileName);
	v->open_modes.push_back(OpenMode);
	// Counts from one: 1 fails the first open, 0 none. The name and mode are already recorded by
	// then, so failed opens show up too.
	if (++v->open_calls_ == v->fail_open_nth)
		return v->failure;
	// The whole name is the key. No path is resolved, and the handle it is opened from makes no
	// difference.
	auto it = v->files.find(FileName);
	if (it == v->files.end())
		return EFI_NOT_FOUND;
	*NewHandle = &v->new_instance(&it->second)->protocol;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_Close(EFI_FILE_PROTOCOL *This)
{
	FakeVolume *v = file_of(This)->volume;
	// Only the count drops. The File itself lives until the volume is destroyed, so its pointer
	// stays valid after the close.
	v->open_instances_--;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_GetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer)
{
	FakeVolume::File *f = file_of(This);
	FakeVolume *v = f->volume;
	v->get_info_sizes.push_back(*BufferSize);
	if (++v->get_info_calls == v->fail_get_info_nth)
		return v->failure;
	// The root handle has no file behind it and is refused here, as it is in Read.
	if (std::memcmp(Type, &EFI_FILE_INFO_ID, sizeof(EFI_GUID)) != 0 || !f->file)
		return EFI_UNSUPPORTED;
	// A short name keeps the record well inside the buffer; the whole
	// buffer is scribbled over first, as a firmware may.
	const char16_t name[] = u"f";
	const size_t needed = file_info_name_offset + sizeof(name);
	if (*BufferSize < needed) {
		*BufferSize = needed;
		return EFI_BUFFER_TOO_SMALL;
	}
	auto *bytes = static_cast<uint8_t *>(Buffer);
	std::memset(bytes, 0xEE, *BufferSize);
	// A reported size can differ from the real data, which Read goes by.
	const uint64_t size = f->file->reported_size.value_or(f->file->data.size());
	const uint64_t record_size = needed;
	std::memcpy(bytes + 0, &record_size, 8);
	std::memcpy(bytes + 8, &size, 8);
	std::memcpy(bytes + 16, &size, 8);
	std::memset(bytes + 24, 0, 56);
	std::memcpy(bytes + file_info_name_offset, name, sizeof(name));
	*BufferSize = needed;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer)
{
	FakeVolume::File *f = file_of(This);
	FakeVolume *v = f->volume;
	if (++v->read_calls == v->fail_read_nth)
		return v->failure;
	// A reader that keeps asking after the end fails at last instead of
	// hanging the test.
	if (v->read_calls > read_calls_max)
		return EFI_ABORTED;
	if (!f->file)
		return EFI_UNSUPPORTED;
	const auto &data = f->file->data;
	// The position never passes the end, so the subtraction cannot wrap. With 10 bytes and a
	// read_chunk of 4, large reads give 4, 4, 2 and then 0, still with success.
	uint64_t count = std::min<uint64_t>(*BufferSize, data.size() - f->position);
	if (v->read_chunk)
		count = std::min<uint64_t>(count, v->read_chunk);
	std::memcpy(Buffer, data.data() + f->position, count);
	// Moves by what was copied; read_overstates inflates only the count told to the caller.
	f->position += count;
	*BufferSize = static_cast<UINTN>(count + v->read_overstates);
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_Unsupported(EFI_FILE_PROTOCOL *)
{
	return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI fs_OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Root)
{
	FakeVolume *v = FakeVolume::current;
	if (++v->open_volume_calls == v->fail_open_volume_nth)
		return v->failure;
	*Root = &v->new_instance(nullptr)->protocol;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
			    UINTN *BufferSize, VOID *Buffer)
{
	FakeInitrdProvider *p = reinterpret_cast<FakeInitrdProvider::Instance *>(This)->provider;
	FakeInitrdProvider::Request request{{}, BootPolicy, *BufferSize, Buffer != nullptr};
	if (FilePath) {
		// Record the path node by node up to and including its end node.
		const uint8_t *bytes = reinterpret_cast<const uint8_t *>(FilePath);
		size_t n = 0;
		for (;;) {
			const size_t length = bytes[n + 2] | (bytes[n + 3] << 8);
			const bool end = bytes[n] == 0x7F && bytes[n + 1] == 0xFF;
			// A length below the 4-byte node header would stall the walk, so it counts as 4 and
			// ends it. A 20-byte node and its end node record 24 bytes.
			n += length < 4 ? 4 : length;
			if (end || length < 4)
				break;
		}
		request.file_path.assign(bytes, bytes + n);
	}
	p->requests.push_back(request);

	if (!Buffer) {
		*BufferSize = static_cast<UINTN>(p->probe_size.value_or(p->data.size()));
		return p->probe_status.value_or(EFI_BUFFER_TOO_SMALL);
	}
	if (p->load_status)
		return *p->load_status;
	// A buffer that is too small gets a truncated copy and still success.
	const size_t count = std::min<size_t>(*BufferSize, p->data.size());
	std::memcpy(Buffer, p->data.data(), count);
	*BufferSize = static_cast<UINTN>(p->delivered_size.value_or(count));
	return EFI_SUCCESS;
}

} // namespace

FakeVolume *FakeVolume::current = nullptr;

FakeVolume::FakeVolume(FakeFirmware &fw)
{
	current = this;
	fs_protocol.Revision = 0x00010000;
	fs_protocol.OpenVolume = fs_OpenVolume;
	device_ = fw.new_handle();
	fw.install_protocol(device_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs_protocol);
}

FakeVolume::~FakeVolume()
{
	for (File *f : instances)
		delete f;
	current = nullptr;
}

void FakeVolume::add_file(const std::u16string &name, std::vector<uint8_t> data,
			  std::optional<uint64_t> reported_size)
{
	files[name] = FakeFileData{std::move(data), reported_size};
}

FakeVolume::File *FakeVolume::new_instance(const FakeFileData *file)
{
	File *f = new File{};
	f->protocol.Revision = 0x00010000;
	f->protocol.Open = file_Open;
	f->protocol.Close = file_Close;
	f->protocol.Delete = file_Unsupported;
	f->protocol.Read = file_Read;
	f->protocol.GetInfo = file_GetInfo;
	f->protocol.Flush = file_Unsupported;
	f->volume = this;
	f->file = file;
	f->position = 0;
	instances.push_back(f);
	open_instances_++;
	return f;
}

FakeInitrdProvider::FakeInitrdProvider(FakeFirmware &fw, std::vector<uint8_t> device_path,
				       std::vector<uint8_t> content)
	: path(std::move(device_path)), data(std::move(content))
{
	instance.protocol.LoadFile = load_file;
	instance.provider = this;
	EFI_HANDLE handle = fw.new_handle();
	// The firmware is given a pointer into path, so path must not be resized afterwards.
	fw.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, path.data());
	fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &instance.protocol);
}

FakeInitrdProvider::~FakeInitrdProvider() = default;

std::vector<uint8_t> initrd_media_path_bytes()
{
	return {0x04, 0x03, 0x14, 0x00,
		0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F, 0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68,
		0x7F, 0xFF, 0x04, 0x00};
}

} // namespace fake
