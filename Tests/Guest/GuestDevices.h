/* The test guest kernel's drivers for the front-end's guest devices (sound, microphone, camera, accelerometer),
   shared by the guest (C) and the tests that drive it. The tests steer the drivers with 'ctrl' commands
   (GuestBus.h; each is acknowledged once carried out) and read what the devices send to the guest from the relay
   endpoint ('gdev', 0): every 'adio', 'camr' and 'sens' message the guest receives is sent on there as a u32 of its
   endpoint type followed by its body, unless GUEST_DEVICE_QUIET asked for counting only.

   The drivers:
   - sound: plays a sine or a frame counter in playback packets, one more packet on each period tick of the host
     (after a first burst), and counts the ticks;
   - microphone: starts and stops recording with a given packet size and counts what arrives;
   - camera: starts capture at a size and reassembles the frames from their pieces, checking each piece's size and
     the frame's length;
   - accelerometer: starts a sensor with a report delay;
   - any body, as given, to any device endpoint (malformed-message tests). */
#ifndef QOR_TEST_GUEST_DEVICES_H
#define QOR_TEST_GUEST_DEVICES_H

#include <stdint.h>

#include "Tests/Guest/GuestBus.h"

#define GUEST_DEVICE_AUDIO GUEST_BUS_CODE('a', 'd', 'i', 'o')
#define GUEST_DEVICE_CAMERA GUEST_BUS_CODE('c', 'a', 'm', 'r')
#define GUEST_DEVICE_SENSORS GUEST_BUS_CODE('s', 'e', 'n', 's')
#define GUEST_DEVICE_RELAY GUEST_BUS_CODE('g', 'd', 'e', 'v')
/* The first word of a GUEST_DEVICE_REPORT's relay message, in place of an endpoint type. */
#define GUEST_DEVICE_COUNTERS_TAG GUEST_BUS_CODE('c', 'n', 't', 'r')

/* 'ctrl' operations of the device drivers (the fields of GUEST_BUS_COMMAND they use in brackets). */
enum GUEST_DEVICE_OPERATION {
    /* Playback start, then GUEST_DEVICE_PLAYBACK's first burst of packets; one more on each tick. [payload] */
    GUEST_DEVICE_PLAY = 64,
    /* Playback stop; no more packets. */
    GUEST_DEVICE_PLAY_STOP = 65,
    /* Capture start with count frames per packet. [count] */
    GUEST_DEVICE_RECORD = 66,
    /* Capture stop. */
    GUEST_DEVICE_RECORD_STOP = 67,
    /* Camera capture start at count x size pixels; frames are expected to be count x size x 2 bytes. [count, size] */
    GUEST_DEVICE_CAMERA_START = 68,
    /* Camera capture stop. */
    GUEST_DEVICE_CAMERA_STOP = 69,
    /* Sensor start for sensor type id, then its delay of count milliseconds. [id, count] */
    GUEST_DEVICE_SENSOR_START = 70,
    /* The payload as the whole body of one message to the endpoint type. [type, payload] */
    GUEST_DEVICE_RAW = 71,
    /* The counters to the relay endpoint: GUEST_DEVICE_COUNTERS_TAG, then a GUEST_DEVICE_COUNTERS. */
    GUEST_DEVICE_REPORT = 72,
    /* count 1: incoming device messages are only counted; 0: they are relayed again. [count] */
    GUEST_DEVICE_QUIET = 73,
};

enum GUEST_DEVICE_SIGNAL {
    /* A sine of frequency millihertz and amplitude as peak sample value, the same on both channels. */
    GUEST_DEVICE_SINE = 0,
    /* Frame k (from 0, counted over the whole playback) holds the 32-bit value k + 1: never zero. */
    GUEST_DEVICE_COUNTER = 1,
};

typedef struct GUEST_DEVICE_PLAYBACK {
    uint32_t signal;       /* GUEST_DEVICE_SIGNAL */
    uint32_t frequency;    /* millihertz (sine) */
    uint32_t amplitude;    /* peak sample value (sine) */
    uint32_t packetFrames; /* frames per playback packet */
    uint32_t periodFrames; /* the period every packet announces */
    uint32_t packets;      /* packets in all; 0: until GUEST_DEVICE_PLAY_STOP */
    uint32_t burst;        /* packets sent at once, before the first tick */
} GUEST_DEVICE_PLAYBACK;

typedef struct GUEST_DEVICE_COUNTERS {
    uint32_t audioAttaches;
    uint32_t ticks;          /* playback period ticks received */
    uint32_t packetsSent;    /* playback packets sent */
    uint32_t capturePackets; /* capture packets received */
    uint64_t captureBytes;   /* their frame bytes */
    uint32_t cameraPieces;   /* capture-data pieces received */
    uint32_t cameraFrames;   /* frames complete with the expected length and piece sizes */
    uint32_t cameraBadFrames; /* frames with another length, a short piece before the last, or a bad piece */
    uint32_t sensorAttaches;
    uint32_t sensorVectors;
    uint32_t otherMessages; /* device messages of any other type */
} GUEST_DEVICE_COUNTERS;

#endif
