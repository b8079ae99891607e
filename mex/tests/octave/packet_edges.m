% writepacket and readpacket in Octave, inside a private IPC namespace
% (run through run_private_ipc.sh) on a fresh segment.
assert (! isempty (getenv ("SHN_PARENT_IPC_NS")), "run through run_private_ipc.sh");

% A fresh segment reads zeros.
[h1, h2, h3, h4, h5] = readpacket ();
assert ([h1; h2; h3; h4; h5], zeros (5, 600, "int32"));
assert (readpacket (1), zeros (1, 28160, "int32"));

% Packet 600 round trip; header words from any numeric class, truncated.
writepacket (600, 1, int8 (2), 3.9, -4.9, single (5), int32 (1:10));
[h1, h2, h3, h4, h5] = readpacket ();
assert ([h1(600), h2(600), h3(600), h4(600), h5(600)], int32 ([1 2 3 -4 5]));
assert (readpacket (600, 10), int32 (1:10));
assert (readpacket (600.9, 10), int32 (1:10));

% Partial writes keep older values; 30000 values write 28160.
writepacket (1, 0, 0, 0, 0, 0, int32 (1:30000));
assert (readpacket (1), int32 (1:28160));
assert (readpacket (2, 3), zeros (1, 3, "int32"));
writepacket (1, 0, 0, 0, 0, 0, int32 ([-1 -2 -3 -4 -5]));
assert (readpacket (1, 7), int32 ([-1 -2 -3 -4 -5 6 7]));
writepacket (1, 8, 0, 0, 0, 0, zeros (0, 0, "int32"));
assert (readpacket (), int32 ([8, zeros(1, 598), 1]));
assert (readpacket (1, 6), int32 ([-1 -2 -3 -4 -5 6]));

% Counts.
assert (size (readpacket (1, 50000)), [1 28160]);
assert (size (readpacket (1, -3)), [1 0]);

% Packet numbers: 0.5 reads packet 1 but fails to write.
assert (readpacket (0.5, 2), int32 ([-1 -2]));
expect_error (@() writepacket (0.5, 0, 0, 0, 0, 0, int32 (1)), "writepacket: Cannot write before the first packet");
expect_error (@() writepacket (0, 0, 0, 0, 0, 0, int32 (1)), "writepacket: Cannot write before the first packet");
expect_error (@() writepacket (601, 0, 0, 0, 0, 0, int32 (1)), "writepacket: Cannot write after the last packet");
expect_error (@() readpacket (0), "readpacket: Cannot read before the first packet", 1);
expect_error (@() readpacket (601), "readpacket: Cannot read after the last packet", 1);
expect_error (@() readpacket (NaN), "readpacket: Cannot read before the first packet", 1);
expect_error (@() writepacket (Inf, 0, 0, 0, 0, 0, int32 (1)), "writepacket: Cannot write after the last packet");

% Argument errors, and the class before the packet number.
expect_error (@() writepacket (1, 0, 0, 0, 0, 0, [1 2]), "writepacket: Invalid type of data, should be int32");
expect_error (@() writepacket (0, 0, 0, 0, 0, 0, [1 2]), "writepacket: Invalid type of data, should be int32");
expect_error (@() writepacket (1, 0, 0, 0, 0, 0), "writepacket: Not enough input arguments");
expect_error (@() readpacket (1, 2, 3), "readpacket: Too many input arguments", 1);
assert (readpacket (1, 2), int32 ([-1 -2]));  % unchanged by the failed calls

% A failed read leaves no output.
clear d;
try
  d = readpacket (601);
catch
end
assert (! exist ("d", "var"));
