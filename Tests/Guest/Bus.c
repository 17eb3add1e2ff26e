/* The test guest kernel's side of the host message bus: its receiver (the bus's interrupt handler) and a command
   thread that does the slower work the host asks for. The endpoints are described in GuestBus.h. */
#include "Tests/Guest/BlockDriver.h"
#include "Tests/Guest/GuestBus.h"
#include "Tests/Guest/GuestDevices.h"
#include "Tests/Guest/GuestNet.h"
#include "Tests/Guest/GuestQnIpc.h"
#include "Tests/Guest/QnIpcPeer.h"
#include "Tests/Guest/Runtime.h"

#define COMMAND_SLOTS 16

static GUEST_THREAD ReceiverThread;
static GUEST_THREAD CommandThread;
static int ReceiverInstalled;

/* Commands from the receiver to the command thread: one producer, one consumer. */
typedef struct QUEUED_COMMAND {
    GUEST_BUS_COMMAND command;
    uint32_t payloadLength;
    char payload[GUEST_BUS_PAYLOAD_MAX];
} QUEUED_COMMAND;
static QUEUED_COMMAND Commands[COMMAND_SLOTS];
static uint32_t CommandsQueued;
static uint32_t CommandsTaken;

static uint32_t SinkMessages;
static uint64_t SinkBytes;

/* Header and body of the next message the command thread sends. */
static unsigned char Outgoing[GUEST_BUS_MESSAGE_MAX];
static unsigned char* const OutgoingBody = Outgoing + sizeof(GUEST_BUS_HEADER);

static void SendOutgoing(uint32_t type, int32_t id, uint32_t size) {
    const GUEST_BUS_HEADER header = {GUEST_BUS_GUEST, 0, type, id, size, 0};
    memcpy(Outgoing, &header, sizeof(header));
    Host->HostMessageSend((QOR_MESG*)Outgoing);
}

static void Acknowledge(uint32_t operation) {
    GUEST_BUS_ACK ack = {operation, __atomic_load_n(&SinkMessages, __ATOMIC_RELAXED),
                         __atomic_load_n(&SinkBytes, __ATOMIC_RELAXED)};
    if (operation == GUEST_BUS_INPUT_REPORT) InputCounters(&ack.sinkMessages, &ack.sinkBytes);
    memcpy(OutgoingBody, &ack, sizeof(ack));
    SendOutgoing(GUEST_BUS_CONTROL, 0, sizeof(ack));
}

static void SendMany(const GUEST_BUS_COMMAND* command) {
    if (command->size < 4 || command->size > GUEST_BUS_MESSAGE_MAX - sizeof(GUEST_BUS_HEADER)) {
        GuestPrint("Cannot send messages of %u bytes", command->size);
        return;
    }
    for (uint32_t i = 4; i < command->size; ++i) OutgoingBody[i] = (unsigned char)i;
    for (uint32_t sequence = 0; sequence < command->count; ++sequence) {
        memcpy(OutgoingBody, &sequence, sizeof(sequence));
        SendOutgoing(command->type, command->id, command->size);
    }
    const uint32_t type = command->type;
    GuestPrint("Sent %u messages to %c%c%c%c:%d", command->count, (char)(type >> 24), (char)(type >> 16),
               (char)(type >> 8), (char)type, command->id);
}

/* The bus's interrupt: runs on the bus thread and owns the message it gets. */
static void Receive(QOR_MESG* message) {
    GUEST_BUS_HEADER* header = (GUEST_BUS_HEADER*)message;
    switch (header->targetType) {
        case GUEST_BUS_ECHO:
            header->sourceType = GUEST_BUS_GUEST;
            header->sourceId = 0;
            Host->HostMessageSend(message);
            break;
        case GUEST_BUS_SINK:
            __atomic_add_fetch(&SinkMessages, 1, __ATOMIC_RELAXED);
            __atomic_add_fetch(&SinkBytes, header->length, __ATOMIC_RELAXED);
            break;
        case GUEST_BLOCK_ENDPOINT:
            BlockDriverReceive(message);
            return;
        case GUEST_NET_ENDPOINT:
            NetReceive(message);
            break;
        case GUEST_BUS_KEYBOARD:
        case GUEST_BUS_MOUSE:
        case GUEST_BUS_TOUCH:
            InputReceive(message);
            break;
        case GUEST_DEVICE_AUDIO:
        case GUEST_DEVICE_CAMERA:
        case GUEST_DEVICE_SENSORS:
            DeviceReceive(message);
            break;
        case GUEST_QNIPC_ENDPOINT:
            QnIpcPeerReceive(message);
            break;
        case GUEST_BUS_CONTROL: {
            const uint32_t queued = __atomic_load_n(&CommandsQueued, __ATOMIC_RELAXED);
            if (header->length < sizeof(GUEST_BUS_COMMAND) ||
                header->length > sizeof(GUEST_BUS_COMMAND) + GUEST_BUS_PAYLOAD_MAX ||
                queued - __atomic_load_n(&CommandsTaken, __ATOMIC_ACQUIRE) == COMMAND_SLOTS) {
                GuestPrint("Command dropped");
                break;
            }
            QUEUED_COMMAND* slot = &Commands[queued % COMMAND_SLOTS];
            memcpy(&slot->command, header + 1, sizeof(GUEST_BUS_COMMAND));
            slot->payloadLength = header->length - (uint32_t)sizeof(GUEST_BUS_COMMAND);
            memcpy(slot->payload, (const char*)(header + 1) + sizeof(GUEST_BUS_COMMAND), slot->payloadLength);
            __atomic_store_n(&CommandsQueued, queued + 1, __ATOMIC_RELEASE);
            Host->ScheduleWakeup(CommandThread.handle, 1);
            break;
        }
        default: {
            const uint32_t type = header->targetType;
            GuestPrint("No endpoint %c%c%c%c:%d", (char)(type >> 24), (char)(type >> 16), (char)(type >> 8),
                       (char)type, header->targetId);
            break;
        }
    }
    Host->HostMessageRelease(message);
}

static QUEUED_COMMAND Current;

static int NextCommand(GUEST_BUS_COMMAND* command) {
    const uint32_t taken = CommandsTaken;
    if (__atomic_load_n(&CommandsQueued, __ATOMIC_ACQUIRE) == taken) return 0;
    Current = Commands[taken % COMMAND_SLOTS];
    *command = Current.command;
    __atomic_store_n(&CommandsTaken, taken + 1, __ATOMIC_RELEASE);
    return 1;
}

/* Carries out commands until QUIT. */
static void CommandLoop(void* argument) {
    (void)argument;
    for (;;) {
        GUEST_BUS_COMMAND command;
        /* The state goes to 1 before the queue is looked at, so a command queued after the look wakes the sleep. */
        Host->ScheduleSetState(1);
        if (!NextCommand(&command)) {
            Host->ScheduleTimeout(SCHEDULE_TIMEOUT_NONE);
            continue;
        }
        Host->ScheduleSetState(0);
        switch (command.operation) {
            case GUEST_BUS_SEND:
                SendMany(&command);
                break;
            case GUEST_BUS_REPORT:
                break;
            case GUEST_BUS_FRAME_BUFFER:
                GuestFrameBufferSetUp();
                break;
            case GUEST_BUS_AGENT_CALL:
                AgentCall((uint16_t)command.id, Current.payload, Current.payloadLength);
                break;
            case GUEST_BUS_AGENT_ANSWER:
                AgentSetAnswer(Current.payload, Current.payloadLength, command.count);
                break;
            case GUEST_BUS_INPUT_REPORT:
                break;
            case GUEST_BUS_FRAME_DRAW:
                GuestFrameBufferDraw(command.count);
                break;
            case GUEST_BUS_QUIT:
                GuestPrint("Command thread stopping");
                return;
            default:
                if (DeviceCommand(&command, Current.payload, Current.payloadLength)) break;
                if (QnIpcPeerCommand(&command)) break;
                GuestPrint("Unknown command %u", command.operation);
                continue;
        }
        Acknowledge(command.operation);
    }
}

/* The receiver is installed before this returns, so a host program that waits for a later line of the boot (say
 * "Clock started") never sends into the gap before it. The command thread comes first: the receiver wakes it. */
void GuestBusStart(void) {
    GuestThreadStart(&CommandThread, CommandLoop, NULL, 1);
    ReceiverThread.stack = GuestAllocate(GUEST_THREAD_STACK_SIZE);
    Host->HostMessageStartReceiver(Receive, ReceiverThread.stack, GUEST_THREAD_STACK_SIZE, &ReceiverThread.state);
    __atomic_store_n(&ReceiverInstalled, 1, __ATOMIC_RELEASE);
    GuestPrint("Message receiver installed");
}

int GuestBusReceiverInstalled(void) { return __atomic_load_n(&ReceiverInstalled, __ATOMIC_ACQUIRE); }

/* The bus and its commands without anything else: the guest ends when the host sends QUIT. */
static int BusScenario(void) {
    GuestBusStart();
    GuestThreadJoin(&CommandThread);
    return 0;
}

/* The receiver comes only once the service has been asked to stop, so that everything sent before is dropped. */
static int LateReceiverScenario(void) {
    Host->ShutdownSleep();
    return BusScenario();
}

const GUEST_SCENARIO BusScenarios[] = {
    {"bus", BusScenario},
    {"bus-late", LateReceiverScenario},
    {NULL, NULL},
};
