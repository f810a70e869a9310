// Channel concatenation of two inputs.
__kernel void KERNEL_NAME(__global const float* data1, __global const float* data2, __global float* destination,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int pixel = get_global_id(0) + get_global_id(1) * imageWidth;
    __global float* out = destination + pixel * OUTPUT_CHANNELS;
#if (INPUT_CHANNELS_1 % 4) == 0 && (INPUT_CHANNELS_2 % 4) == 0
    // Whole groups of four channels: the per-channel loops run scalar on CPUs.
    for (int c = 0; c < INPUT_CHANNELS_1 / 4; ++c) vstore4(vload4(c, data1 + pixel * INPUT_CHANNELS_1), c, out);
    for (int c = 0; c < INPUT_CHANNELS_2 / 4; ++c)
        vstore4(vload4(c, data2 + pixel * INPUT_CHANNELS_2), c, out + INPUT_CHANNELS_1);
#else
    for (int c = 0; c < INPUT_CHANNELS_1; ++c) out[c] = data1[pixel * INPUT_CHANNELS_1 + c];
    for (int c = 0; c < INPUT_CHANNELS_2; ++c) out[INPUT_CHANNELS_1 + c] = data2[pixel * INPUT_CHANNELS_2 + c];
#endif
}
