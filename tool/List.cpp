// SPDX-License-Identifier: Apache-2.0
// list: every registered name, numbered, with the descriptor its object
// reports; each line begun before its object is asked.
#include "tool/Commands.h"
#include "tool/DescriptorQuery.h"
#include "tool/NarrowText.h"
#include "tool/TextPieces.h"

namespace parcall {

void runList(const sp<ServiceManager>& serviceManager, ArgumentCursor&, RunState&) {
    const Vector<String16> services = serviceManager->enumerateServices();
    printPieces(aout, {"Found "});
    aout << static_cast<unsigned int>(services.size());
    printPieces(aout, {" services:"});
    printNewline(aout);

    for (size_t i = 0; i < services.size(); ++i) {
        const String16 name = services[i];
        const sp<IBinder> service = serviceManager->lookUpService(name);
        // The line's start goes out before the query is sent, so a person
        // sees which service a slow answer is holding up.
        aout << static_cast<unsigned int>(i);
        printPieces(aout, {"\t", narrowToBytes(name).string(), ": ["});
        printPieces(aout, {narrowToBytes(queryInterfaceDescriptor(service)).string(), "]"});
        printNewline(aout);
    }
}

}  // namespace parcall
