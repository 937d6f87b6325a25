/*
 * Turns one configuration section into up to four CSerial objects while the module is being
 * constructed: the index picks the key, the key's type picks the class, and the outcome decides
 * which base address is published. The ports are reached again only through SERIAL_Ports, which
 * the destructor walks. Creation and teardown share one module pointer, so one set of ports exists
 * at a time.
 */
#include "chipset/serial/serialports.h"

#include <cstring>
#include <string>

#include "bios/bios.h"
#include "chipset/serial/directserial.h"
#include "chipset/serial/dummy.h"
#include "frontend/log.h"
#include "machine/cmdargs.h"
#include "machine/config.h"
#include "machine/module.h"

namespace {

class SERIALPORTS final : public Module_base {
public:
    explicit SERIALPORTS(Section* sec) : Module_base(sec) {
        auto* section = static_cast<Section_prop*>(sec);
        // A base left at 0 marks a port that is disabled, of unknown type or not installed; with
        // serial2 disabled, serial3 still keeps the third place.
        uint16_t bases[SERIAL_PORT_COUNT] = {0, 0, 0, 0};
        for (unsigned i = 0; i < SERIAL_PORT_COUNT; ++i) {
            const std::string key = "serial" + std::to_string(i + 1);
            Prop_multival* prop = section->MultivalRemainOf(key);
            if (!prop) prop = section->MultivalOf(key);
            const char* type = prop ? prop->InnerSection()->StringOf("type") : "disabled";
            const char* parameters = prop ? prop->InnerSection()->StringOf("parameters") : "";
            CmdArgs args("SERIAL.COM", parameters);
            CSerial* port = nullptr;
            if (std::strcmp(type, "dummy") == 0) {
                port = new CSerialDummy(i, &args);
            } else if (std::strcmp(type, "directserial") == 0) {
                port = new CDirectSerial(i, &args);
                if (!port->installed) {
                    delete port;
                    port = nullptr;
                }
            } else if (std::strcmp(type, "disabled") != 0) {
                GFX_PrintLog("Invalid type for serial%d", static_cast<int>(i + 1));
            }
            if (port) bases[i] = SERIAL_BASE_PORTS[i];
        }
        BIOS_PublishComPorts(bases[0], bases[1], bases[2], bases[3]);
    }
    ~SERIALPORTS() override {
        for (CSerial* port : SERIAL_Ports) delete port;   // each clears its entry
    }
};

SERIALPORTS* serialports_module = nullptr;

}   // namespace

void SERIALPORTS_Create(Section* sec) {
    // The old ports must go before the new ones are built, since both use the same SERIAL_Ports
    // entries.
    delete serialports_module;   // the section is initialised again after a run-time change
    serialports_module = new SERIALPORTS(sec);
    sec->AddDestroyFunction(SERIALPORTS_Teardown, true);
}

void SERIALPORTS_Teardown(Section*) {
    delete serialports_module;
    serialports_module = nullptr;
}
