// SPDX-License-Identifier: Apache-2.0
// dbus_echo COUNT: the peer that parcall is measured against on D-Bus. On
// the bus at DBUS_SESSION_BUS_ADDRESS it owns COUNT names, parcall.bench.s00000
// and on, serves the method Echo(s) -> s of interface parcall.bench.Echo at
// /parcall/bench, prints "ready", and serves until it is killed.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int echo(sd_bus_message* call, void*, sd_bus_error*) {
    const char* text = nullptr;
    const int read = sd_bus_message_read(call, "s", &text);
    if (read < 0) return read;
    return sd_bus_reply_method_return(call, "s", text);
}

const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

struct NameRequests {
    long answered = 0;
    long failed = 0;
};

int nameAnswered(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* requests = static_cast<NameRequests*>(data);
    ++requests->answered;
    if (sd_bus_message_is_method_error(reply, nullptr)) ++requests->failed;
    return 1;
}

// Handles what has arrived, or else waits for more: one step of serving.
int serveStep(sd_bus* bus) {
    const int handled = sd_bus_process(bus, nullptr);
    return handled == 0 ? sd_bus_wait(bus, UINT64_MAX) : handled;
}

int fail(const char* what, int error) {
    std::fprintf(stderr, "dbus_echo: %s: %s\n", what, std::strerror(-error));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc == 2 ? std::strtol(argv[1], nullptr, 10) : -1;
    if (count < 1 || count > 99999) {
        std::fputs("usage: dbus_echo COUNT (1 to 99999)\n", stderr);
        return 2;
    }
    sd_bus* bus = nullptr;
    int result = sd_bus_open_user(&bus);
    if (result < 0) return fail("cannot connect to the bus", result);
    result = sd_bus_add_object_vtable(bus, nullptr, "/parcall/bench", "parcall.bench.Echo",
                                      kEchoVtable, nullptr);
    if (result < 0) return fail("cannot export the echo object", result);

    // Every request goes out before the first answer is awaited, so owning
    // ten thousand names takes one pass rather than ten thousand round trips.
    NameRequests requests;
    for (long i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "parcall.bench.s%05ld", i);
        result = sd_bus_request_name_async(bus, nullptr, name, 0, nameAnswered, &requests);
        if (result < 0) return fail("cannot ask for a name", result);
    }
    while (requests.answered < count) {
        if ((result = serveStep(bus)) < 0) return fail("lost the bus", result);
    }
    if (requests.failed > 0) {
        std::fprintf(stderr, "dbus_echo: %ld names were refused\n", requests.failed);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    while ((result = serveStep(bus)) >= 0) {
    }
    return fail("lost the bus", result);
}
