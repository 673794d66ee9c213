/*
 * Opens the package, seeks to the payload's offset and reads it into a fresh heap buffer, with a
 * separate result code for each way of failing. The output is cleared first, so a failed open
 * leaves no bytes of an earlier read.
 */
#include "payload.h"

#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "device.h"
#include "file_util.h"

payload_result read_payload(const char* i_package_path, uint32_t i_offset, uint32_t i_size,
                            payload_buffer* o_payload) {
  o_payload->bytes.reset();
  o_payload->size = 0;
  const int fd = device_open(i_package_path, O_RDONLY | O_CLOEXEC);
  o_payload->descriptor = fd;
  if (fd < 0) return PAYLOAD_OPEN_FAILED;
  const unique_fd pkg(fd);
  if (lseek(fd, static_cast<off_t>(i_offset), SEEK_SET) < 0) return PAYLOAD_SEEK_FAILED;
  // One spare byte, so that an empty payload has a buffer too.
  o_payload->bytes.reset(new (std::nothrow) unsigned char[static_cast<size_t>(i_size) + 1]);
  if (o_payload->bytes == nullptr) return PAYLOAD_NO_MEMORY;
  size_t got = 0;
  while (got < i_size) {
    // One read may return fewer bytes than asked, so the loop continues from |got|.
    const ssize_t n = ::read(fd, o_payload->bytes.get() + got, i_size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  o_payload->size = got;
  return got == i_size ? PAYLOAD_READ : PAYLOAD_SHORT;
}
