/*
 * Runs a private X server as a child process and drives the windows on it over a separate Xlib
 * connection. Constructing Xvfb yields the display string that X11Client opens and StartProgram
 * puts into the program's environment, so the Xvfb object has to outlive both. FindWindow turns a
 * title into a window id, which the other window calls take. Failures on a window that has gone
 * show up as return values or default results, since the client silences Xlib's error handler.
 */
#include "X11Session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

Display* Dpy(void* d) { return static_cast<Display*>(d); }

} // namespace

Xvfb::Xvfb(const std::string& screen, int dpi)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Only the write end goes to Xvfb, which writes its display number there.
    fcntl(fds[1], F_SETFD, 0);
    try {
        Process::Options options;
        options.err = Process::Stream::Discard;
        server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                                 screen, "-dpi", std::to_string(dpi), "-nolisten", "tcp",
                                                 "-noreset"},
                        options);
    } catch (...) {
        // Plain descriptors have no destructor to close them, so both ends are closed here before
        // the exception goes on.
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    // Our copy of the write end must go before the read: while it is open, a server that died
    // without writing would never give end of file, and the loop below would wait for good.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    // End of file before any digit lands here. The throw destroys server_, already constructed,
    // and that ends the child.
    if (number.empty())
        throw std::runtime_error("Xvfb did not report its display");
    // A server that wrote "7" and a newline gives ":7".
    display_ = ":" + number;
}

Xvfb::~Xvfb() = default;

X11Client::X11Client(const std::string& display)
{
    // Windows of a program being closed vanish between listing and looking
    // at them; Xlib's default handler would end the whole test for that.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(display.c_str());
    if (!display_)
        throw std::runtime_error("cannot open display " + display);
}

X11Client::~X11Client()
{
    if (display_)
        XCloseDisplay(Dpy(display_));
}

std::optional<unsigned long> X11Client::FindWindow(const std::string& title,
                                                   std::chrono::milliseconds wait)
{
    Display* d = Dpy(display_);
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The check comes last, so even a zero wait looks once.
    do {
        // Only direct children of the root are searched, which is where top-level windows sit when
        // no window manager reparents them.
        Window root = DefaultRootWindow(d), parent, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d, root, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) {
                XWindowAttributes attributes;
                if (!XGetWindowAttributes(d, children[i], &attributes) ||
                    attributes.map_state != IsViewable)
                    continue;
                Atom type;
                int format;
                unsigned long items, after;
                unsigned char* data = nullptr;
                std::string name;
                // The length counts 32-bit units, so up to 4096 bytes of title are read. A window
                // without the property leaves data null and is compared by an empty name.
                if (XGetWindowProperty(d, children[i], netName, 0, 1024, False, utf8, &type, &format,
                                       &items, &after, &data) == Success && data) {
                    name.assign(reinterpret_cast<char*>(data), items);
                    XFree(data);
                }
                if (name == title) {
                    const unsigned long found = children[i];
                    XFree(children);
                    return found;
                }
            }
            if (children)
                XFree(children);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

Geometry X11Client::ClientGeometry(unsigned long window)
{
    Display* d = Dpy(display_);
    // Zeroed first, so a window that has gone gives a width and height of 0.
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, window, &attributes);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

SizeHints X11Client::NormalHints(unsigned long window)
{
    XSizeHints hints{};
    long supplied = 0;
    SizeHints result;
    if (!XGetWMNormalHints(Dpy(display_), window, &hints, &supplied))
        return result;
    // The flags tell which fields the program really set; the others stay 0, meaning no limit.
    if (hints.flags & PMinSize) {
        result.minWidth = hints.min_width;
        result.minHeight = hints.min_height;
    }
    if (hints.flags & PMaxSize) {
        result.maxWidth = hints.max_width;
        result.maxHeight = hints.max_height;
    }
    return result;
}

unsigned X11Client::Pixel(unsigned long window, int x, int y)
{
    Display* d = Dpy(display_);
    XImage* image = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap);
    // No colour can equal this value, as real pixels are masked to 24 bits: white comes back as
    // 0x00FFFFFF.
    if (!image)
        return 0xFFFFFFFFu;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return static_cast<unsigned>(pixel & 0xFFFFFF);
}

void X11Client::RequestClose(unsigned long window)
{
    Display* d = Dpy(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. The flush only sends it; the program may still be open on return.
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

void X11Client::Resize(unsigned long window, int width, int height)
{
    XResizeWindow(Dpy(display_), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // Waits until the server has processed the request, not until the program has laid out or
    // repainted.
    XSync(Dpy(display_), False);
}

bool X11Client::Screenshot(unsigned long window, const std::string& pngPath)
{
    try {
        Process import({"import", "-display", DisplayString(Dpy(display_)), "-window", std::to_string(window),
                        pngPath});
        // A timeout gives nullopt, which is unequal to 0 and so counts as failure; the Process
        // destructor then ends the tool.
        return import.Wait(std::chrono::seconds(30)) == 0;
    } catch (const std::runtime_error&) {
        return false; // no ImageMagick
    }
}

void X11Client::Sync()
{
    XSync(Dpy(display_), False);
}

Process StartProgram(const std::string& path, const std::string& display, const std::string& soundServer,
                     const std::vector<std::string>& extraEnvironment, Process::Stream err, int niceness)
{
    std::vector<std::string> set = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "PULSE_SERVER=" + soundServer,
                                    "LC_ALL=C.UTF-8"};
    set.insert(set.end(), extraEnvironment.begin(), extraEnvironment.end());
    Process::Options options;
    options.environment = Environment(set);
    options.err = err;
    // nice replaces itself with the program, so the pid and signals of the returned Process still
    // reach the program itself.
    if (niceness != 0)
        return Process({"nice", "-n", std::to_string(niceness), path}, options);
    return Process({path}, options);
}

} // namespace testsupport
