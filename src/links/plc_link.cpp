#include "links/plc_link.h"

#include "threads/console.h"

modbus_t* plc = nullptr;

static void plc_print(const char* line)
{
    console_line(line);
}

int plc_connect(const std::string& device)
{
    // Connecting again must first drop the old context, which would otherwise leak with its port
    // still open.
    plc_release();
    plc = modbus_new_rtu(device.c_str(), plc_baud, 'N', 8, 1);
    if (plc == nullptr || modbus_set_slave(plc, plc_slave_address) == -1
        || modbus_connect(plc) == -1) {
        plc_print("modbus connect failed");
        return -1;
    }
    modbus_set_response_timeout(plc, plc_response_timeout_s, 0);
    plc_print("connect plc success");
    return 0;
}

void plc_set_response_timeout(int ms)
{
    // 1500 ms becomes 1 s and 500000 us, since libmodbus wants the microseconds below one second.
    if (plc != nullptr && ms > 0)
        modbus_set_response_timeout(plc, uint32_t(ms / 1000), uint32_t(ms % 1000) * 1000);
}

int plc_write_coil(int tries, int coil, int value)
{
    for (int i = 0; i < tries && plc != nullptr; ++i) {
        if (modbus_write_bit(plc, coil, value) == 1)
            return 0;
    }
    plc_print("write plc failed");
    return -1;
}

void plc_release()
{
    if (plc == nullptr)
        return;
    modbus_close(plc);
    modbus_free(plc);
    plc = nullptr;
}
