/*
 * Puts frames on an X11 window from memory files shared with the server, over a connection that
 * the object owns and closes. Open checks the pixel layout and the extension and tries one attach
 * before it hands the object out. A frame then goes through Next, the caller's writing and Show.
 * Both use the slot next_ names and only Show moves it on, so calling Next twice in a row gives
 * the same slot. The pending flag and its cookie tell when a slot's memory may be overwritten.
 */
#include "Opengl/Host/Linux/PgaShmImages.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <cstdlib>

#include "QnLog/QnLog.h"

namespace {

// The visual's depth when its pixels are 32 bits, least significant byte first, blue in the lowest byte and red in
// the third (B, G, R, A in memory); 0 otherwise.
uint8_t BgraDepth(const xcb_setup_t* setup, uint32_t visual) {
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return 0;
    for (auto screen = xcb_setup_roots_iterator(setup); screen.rem; xcb_screen_next(&screen)) {
        for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem; xcb_depth_next(&depth)) {
            for (auto type = xcb_depth_visuals_iterator(depth.data); type.rem; xcb_visualtype_next(&type)) {
                const xcb_visualtype_t* found = type.data;
                if (found->visual_id != visual) continue;
                if (found->_class != XCB_VISUAL_CLASS_TRUE_COLOR || found->red_mask != 0xFF0000 ||
                    found->green_mask != 0xFF00 || found->blue_mask != 0xFF)
                    return 0;
                // Depth alone does not tell how a pixel is stored: depth 24 may take 24 or 32
                // bits, so the server's format list decides.
                for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem; xcb_format_next(&format)) {
                    if (format.data->depth == depth.data->depth)
                        return format.data->bits_per_pixel == 32 ? depth.data->depth : 0;
                }
                return 0;
            }
        }
    }
    return 0;
}

bool SharedMemoryFiles(xcb_connection_t* connection) {
    // This reply belongs to the connection's cache and must not be freed, unlike the version reply
    // below.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_shm_id);
    if (extension == nullptr || !extension->present) return false;
    xcb_shm_query_version_reply_t* version =
        xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr);
    // Version 1.1 fails the test, 1.2 and 2.0 pass; no reply counts as no support.
    const bool files = version != nullptr && (version->major_version > 1 || version->minor_version >= 2);
    free(version);
    return files;
}

}  // namespace

std::unique_ptr<PgaShmImages> PgaShmImages::Open(const char* displayName, uint32_t window, uint32_t visual) {
    xcb_connection_t* connection = xcb_connect(displayName, nullptr);
    // xcb_connect gives an object even when it fails, so the failed one must be disconnected too.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    const uint8_t depth = BgraDepth(xcb_get_setup(connection), visual);
    if (depth == 0 || !SharedMemoryFiles(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    // From here the object owns the connection: a failed attach closes it through the destructor.
    std::unique_ptr<PgaShmImages> images(new PgaShmImages(connection, window, depth));
    // A server elsewhere refuses the memory: the first picture, attached once, tells.
    if (!images->Attach(images->pictures_[0], 1, 1)) return nullptr;
    // The 1 x 1 picture of the trial stays in slot 0 until Next is asked for another size.
    return images;
}

PgaShmImages::PgaShmImages(xcb_connection_t* connection, uint32_t window, uint8_t depth)
    : connection_(connection), window_(window), depth_(depth) {
    gc_ = xcb_generate_id(connection_);
    const uint32_t noExposures = 0;
    xcb_create_gc(connection_, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
}

PgaShmImages::~PgaShmImages() {
    // Detaching may wait for an answer and sends requests, so it comes before the connection is
    // closed.
    for (Picture& picture : pictures_) Detach(picture);
    xcb_free_gc(connection_, gc_);
    xcb_disconnect(connection_);
}

// Fills the picture only once the server has accepted the segment, so after a failure an empty
// picture is still empty. The picture must be detached before, or its old mapping would be lost.
bool PgaShmImages::Attach(Picture& picture, int width, int height) {
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    const int file = memfd_create("qor-gl-view", MFD_CLOEXEC);
    if (file < 0) return false;
    void* memory = MAP_FAILED;
    // A new memory file has length 0, and touching mapped pages beyond a file's end raises SIGBUS,
    // so the length is set first.
    if (ftruncate(file, static_cast<off_t>(size)) == 0)
        memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (memory == MAP_FAILED) {
        close(file);
        return false;
    }
    const uint32_t segment = xcb_generate_id(connection_);
    // The connection takes the descriptor (it closes it once sent). Checked: a refusal must not go unseen.
    xcb_generic_error_t* error =
        xcb_request_check(connection_, xcb_shm_attach_fd_checked(connection_, segment, file, 1));
    // The check also gives null when the connection breaks, so the connection's own state is
    // tested as well.
    if (error != nullptr || xcb_connection_has_error(connection_)) {
        QnLogPrint(QN_LOG_WARNING, kQnLogTagPga, "%s: the X server takes no shared memory: error %d\n",
                   "PgaShmImages", error != nullptr ? error->error_code : -1);
        free(error);
        munmap(memory, size);
        return false;
    }
    picture.segment = segment;
    picture.memory = static_cast<uint8_t*>(memory);
    picture.size = size;
    picture.width = width;
    picture.height = height;
    return true;
}

void PgaShmImages::Detach(Picture& picture) {
    if (picture.segment == 0) return;
    Wait(picture);
    // The server has a mapping of its own, so this side can unmap without waiting for the detach
    // to be carried out.
    xcb_shm_detach(connection_, picture.segment);
    munmap(picture.memory, picture.size);
    // With segment 0 a second Detach does nothing, and with size 0 x 0 the next Next has to attach
    // again.
    picture = Picture();
}

void PgaShmImages::Wait(Picture& picture) {
    // A cookie's reply can be taken once; the flag keeps a second Wait from asking for it again.
    if (!picture.pending) return;
    // Requests are carried out in order: once the one after the picture is answered, the picture was copied.
    free(xcb_get_input_focus_reply(connection_, picture.answer, nullptr));
    picture.pending = false;
}

uint8_t* PgaShmImages::Next(int width, int height) {
    if (width < 1 || height < 1 || xcb_connection_has_error(connection_)) return nullptr;
    Picture& picture = pictures_[next_];
    if (picture.width != width || picture.height != height) {
        // Each slot changes size on its own turn. The picture Shown returns is in the other slot,
        // so it survives this.
        Detach(picture);
        if (!Attach(picture, width, height)) return nullptr;
    }
    Wait(picture);
    return picture.memory;
}

void PgaShmImages::Show() {
    Picture& picture = pictures_[next_];
    // Segment 0 means that Next failed to attach a picture: nothing is sent and the slots do not
    // turn.
    if (picture.segment == 0) return;
    const auto width = static_cast<uint16_t>(picture.width), height = static_cast<uint16_t>(picture.height);
    xcb_shm_put_image(connection_, window_, gc_, width, height, 0, 0, width, height, 0, 0, depth_,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 0, picture.segment, 0);
    picture.answer = xcb_get_input_focus(connection_);
    picture.pending = true;
    // Requests are buffered on this side; without the flush the picture could stay unsent until a
    // later call.
    xcb_flush(connection_);
    // Nothing is asked for but errors (a put into a window that is gone): they are dropped.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) free(event);
    // After the first Show shown_ is 0 and next_ is 1; after the second they are 1 and 0.
    shown_ = next_;
    next_ ^= 1;
}

const uint8_t* PgaShmImages::Shown(int* width, int* height) const {
    if (shown_ < 0) return nullptr;
    const Picture& picture = pictures_[shown_];
    *width = picture.width;
    *height = picture.height;
    return picture.memory;
}
