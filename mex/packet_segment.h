// The packet segment shared by writepacket and readpacket: a System V
// shared-memory segment under a fixed key holding 600 packets of 28165
// signed 32-bit integers (five header words, then 28160 data values), in
// the machine's byte order, with no header and no padding. It outlives
// every process; neither function removes it. No lock guards it: the other
// processes of the installation do not take one either.
#ifndef SHN_MEX_PACKET_SEGMENT_H
#define SHN_MEX_PACKET_SEGMENT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "mex.h"

namespace packet_segment {

const key_t KEY = 960855923;  // 0x39457F73
const int PACKETS = 600;
const int HEADER_WORDS = 5;
const int DATA_VALUES = 28160;
const size_t PACKET_WORDS = HEADER_WORDS + DATA_VALUES;      // 28165
const size_t PACKET_BYTES = PACKET_WORDS * sizeof(int32_t);  // 112660
const size_t SEGMENT_BYTES = PACKETS * PACKET_BYTES;         // 67596000
// Created when missing, readable by everyone, writable by its creator: the
// permission the other processes of the installation rely on.
const int CREATE_FLAGS = IPC_CREAT | 0644;

const char* const FOREIGN_SEGMENT = "Packet segment belongs to another user";
const char* const OPEN_SEGMENT = "Packet segment is writable by other users";

// Why the segment must not be used, or NULL. Anybody may create a segment
// under the fixed key before us: one that another user created or owns
// (root aside: it can do anything anyway), or that others may write into,
// would let that user read every packet and change what readpacket returns.
inline const char* untrusted(const shmid_ds& ds) {
    const uid_t me = geteuid();
    if ((ds.shm_perm.cuid != me && ds.shm_perm.cuid != 0) ||
        (ds.shm_perm.uid != me && ds.shm_perm.uid != 0)) {
        return FOREIGN_SEGMENT;
    }
    if (ds.shm_perm.mode & 022) return OPEN_SEGMENT;
    return NULL;
}

// Finds or creates the segment and attaches it for reading and writing;
// ends the call with "shmget" or "shmat" on failure, and refuses (detached
// again) a segment that is not this user's alone to write.
inline int32_t* attach() {
    int id = shmget(KEY, SEGMENT_BYTES, CREATE_FLAGS);
    if (id == -1) mexErrMsgTxt("shmget");
    void* at = shmat(id, NULL, 0);
    if (at == reinterpret_cast<void*>(-1)) mexErrMsgTxt("shmat");
    // After the attachment, so that a segment this user may not write keeps
    // failing with "shmat" as before; every refusal here is a segment the
    // attachment would otherwise have trusted.
    shmid_ds ds;
    const char* why = shmctl(id, IPC_STAT, &ds) == 0 ? untrusted(ds) : "shmctl";
    if (why) {
        shmdt(at);
        mexErrMsgTxt(why);
    }
    return static_cast<int32_t*>(at);
}

inline int32_t* packet(int32_t* segment, int index) {
    return segment + static_cast<size_t>(index) * PACKET_WORDS;
}

// Detaches; returns false when that fails.
inline bool detach(int32_t* segment) {
    return shmdt(segment) == 0;
}

// Detaches, then ends the call with `message`: an argument error found
// after the attachment leaves no attachment behind.
inline void fail(int32_t* segment, const char* message) {
    detach(segment);
    mexErrMsgTxt(message);
}

}  // namespace packet_segment

#endif
