// A stand-in for libusb, linked only into the benchmarks: one device that
// completes every transfer at once, so a benchmark measures gatecam's own
// work on the data path (callbacks, re-arming, copying) and nothing of the
// USB stack. Functional tests always use the real libusb.
#include <libusb.h>

#include <cstdlib>
#include <deque>

struct libusb_context {};
struct libusb_device {};
struct libusb_device_handle {};

namespace {

libusb_context theContext;
libusb_device theDevice;
libusb_device_handle theHandle;
std::deque<libusb_transfer *> submitted;

} // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **context)
{
    *context = &theContext;
    return 0;
}
void LIBUSB_CALL libusb_exit(libusb_context *) { submitted.clear(); }

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *, uint16_t, uint16_t)
{
    return &theHandle;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *) {}
int LIBUSB_CALL libusb_reset_device(libusb_device_handle *) { return 0; }
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *, int) { return 0; }
int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *, int) { return 0; }
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *, int) { return 0; }
int LIBUSB_CALL libusb_release_interface(libusb_device_handle *, int) { return 0; }
libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *) { return &theDevice; }
int LIBUSB_CALL libusb_get_max_packet_size(libusb_device *, unsigned char) { return 1024; }

libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int)
{
    return static_cast<libusb_transfer *>(std::calloc(1, sizeof(libusb_transfer)));
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer *transfer) { std::free(transfer); }

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer *transfer)
{
    submitted.push_back(transfer);
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer *) { return LIBUSB_ERROR_NOT_FOUND; }

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *, int *)
{
    // Complete what was submitted before this call; re-armed transfers wait
    // for the next call, as they would for the next completion event.
    for (size_t n = submitted.size(); n > 0 && !submitted.empty(); --n) {
        libusb_transfer *transfer = submitted.front();
        submitted.pop_front();
        transfer->status = LIBUSB_TRANSFER_COMPLETED;
        transfer->actual_length = transfer->length;
        transfer->callback(transfer);
    }
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *, int *completed)
{
    return libusb_handle_events_completed(ctx, completed);
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *, uint8_t, uint8_t, uint16_t, uint16_t,
                                        unsigned char *, uint16_t length, unsigned int)
{
    return length;
}

const char *LIBUSB_CALL libusb_error_name(int) { return "LIBUSB_ERROR"; }

} // extern "C"
