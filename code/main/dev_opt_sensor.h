#pragma once

// Sensors: temperature and humidity, light, keys.

// Opens /dev/dht11; the descriptor or -1.
int dev_dht11_open(void);
// Opens /dev/input/event1; the descriptor or -1.
int dev_key_open(void);
