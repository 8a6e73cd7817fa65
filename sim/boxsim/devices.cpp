#include "device.h"

namespace boxsim {

// Each device lives in a file of its own under devices/.
std::unique_ptr<Device> make_gpio(Board &);
std::unique_ptr<Device> make_led(Board &);
std::unique_ptr<Device> make_adc(Board &);
std::unique_ptr<Device> make_dht11(Board &);
std::unique_ptr<Device> make_watchdog(Board &);
std::unique_ptr<Device> make_i2c(Board &);
std::unique_ptr<Device> make_keys(Board &);

const DeviceMaker DEVICES[] = {make_gpio, make_led, make_adc, make_dht11, make_watchdog, make_i2c, make_keys};
const size_t DEVICE_COUNT = sizeof(DEVICES) / sizeof(DEVICES[0]);

}  // namespace boxsim
