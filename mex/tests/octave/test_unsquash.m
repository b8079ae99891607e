% unsquash in Octave: the worked examples, wrap-around, trailing bytes and
% the argument errors in their order.
x = unsquash (uint8 ([0xE0; 0x64; 0x3B; 0xB0]), 1, 3, 1);
assert (x, [100; 103; 98]);
assert (class (x), "double");
assert (unsquash (uint8 ([0x64; 0xE0; 0xB0; 0x3B]), 1, 3, 0), [100; 103; 98]);
assert (unsquash (uint8 ([0xE0; 0x64; 0xEF; 0xFF; 0x4C; 0xC8]), 2, 2, 1), [100; -1; 96; 199]);
assert (unsquash (uint8 ([0x64; 0xE0; 0xFF; 0xEF; 0xC8; 0x4C]), 2, 2, 0), [100; -1; 96; 199]);
assert (unsquash (uint8 ([0xE0; 0x64; 0x3B; 0xB0]), 1, 3, 1.7), [100; 103; 98]);
assert (unsquash (uint8 ([0x64; 0xE0; 0xB0; 0x3B]), 1, 3, -0.5), [100; 103; 98]);
% Trailing bytes are ignored; the input is not changed.
b = uint8 ([0xE0; 0x64; 0x3B; 0xB0; 0x12; 0x34]);
assert (unsquash (b, 1, 3, 1), [100; 103; 98]);
assert (b, uint8 ([0xE0; 0x64; 0x3B; 0xB0; 0x12; 0x34]));
% No samples: an empty column.
assert (size (unsquash (b, 0, 5, 1)), [0 1]);
assert (size (unsquash (b, 3, 0, 1)), [0 1]);

% Wrap-around: 0x7FF (2047), then +255 x 120 and +120 give 32767; +1 wraps
% to -32768 and -1 back to 32767. Bits built as text, then packed.
bits = ["1110" dec2bin(2047, 12) repmat("110011111111", 1, 120) "1100" dec2bin(120, 8) "0001" "0111"];
bits = [bits repmat("0", 1, mod (-numel (bits), 16))];
bytes = uint8 (bin2dec (reshape (bits, 8, [])'));
x = unsquash (bytes, 1, 124, 1);
assert (x(122:124), [32767; -32768; 32767]);

args = {uint8([0xE0; 0x64; 0x3B; 0xB0]), 1, 3, 1};
expect_error (@() unsquash (args{1:3}), "unsquash: Must have four input arguments.", 1);
expect_error (@() unsquash (args{:}), "unsquash: Only one output argument allowed.", 0);
expect_error (@() unsquash (args{:}), "unsquash: Only one output argument allowed.", 2);
expect_error (@() unsquash (uint8 (ones (4, 1, 2)), 1, 3, 1), "unsquash: Output matrix must be a column vector", 1);
expect_error (@() unsquash (uint8 ([1 2]), 1, 3, 1), "unsquash: Output matrix must be a column vector", 1);
expect_error (@() unsquash ([1; 2], 1, 3, 1), "unsquash: Input must be real uint8 format.", 1);
expect_error (@() unsquash (uint8 ([1; 2; 3]), 1, 3, 1), "unsquash: Input array must have an even number of elements.", 1);
for l = {2, -1, NaN}
  expect_error (@() unsquash (args{1:3}, l{1}), "unsquash: lendian must equal 0 (big-endian) or 1 (little-endian)", 1);
end
expect_error (@() unsquash (args{1}, -1, 3, 1), "unsquash: Channel count C must be between 0 and 2147483647", 1);
expect_error (@() unsquash (args{1}, 1, 5, 1), "unsquash: Input ends before C x S samples are decoded", 1);
expect_error (@() unsquash (uint8 ([0x3E; 0x06]), 1, 1, 1), "unsquash: Difference code in the first frame: there is no earlier sample", 1);
clear x;
try
  x = unsquash (uint8 ([1; 2; 3]), 1, 3, 1);
catch
end
assert (! exist ("x", "var"));
