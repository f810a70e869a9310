// Convolution with 1 to 3 output channels from a multiple of 4 input channels
// (the heads of a network), zero padding by clipped taps, weights laid out as
// in conv2dt. With so few outputs there is nothing to vectorise across output
// channels, so the input channels are: each work item computes BLOCK_PIXELS
// neighbouring pixels, reads every input pixel as vectors of 8 or 4 channels
// and keeps a vector of partial sums per output, added once at the end. The
// weights of a tap are gathered once and shared by the whole block.
#if (INPUT_CHANNELS_1 % 8) == 0
#define NARROW_VW 8
#define NARROW_VEC float8
#define NARROW_VLOAD vload8
#define NARROW_SUM(s) (((s).s0 + (s).s1) + ((s).s2 + (s).s3) + (((s).s4 + (s).s5) + ((s).s6 + (s).s7)))
#else
#define NARROW_VW 4
#define NARROW_VEC float4
#define NARROW_VLOAD vload4
#define NARROW_SUM(s) (((s).s0 + (s).s1) + ((s).s2 + (s).s3))
#endif
__kernel void KERNEL_NAME(__global const float* data, __global float* destination,
                          __global const float* weights, __global const float* biases,
                          int inputChannels, int outputChannels, int imageWidth)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int cy = y * STRIDES+(STRIDES/2);
    int dyLow = -HALF_HEIGHT_CEIL;
    int dyHigh = HALF_HEIGHT_FLOOR;
    if (cy + dyLow * DILATION_RATE < 0) dyLow = -cy / DILATION_RATE;
    if (cy + dyHigh * DILATION_RATE >= SOURCE_IMAGE_1_HEIGHT) dyHigh = (SOURCE_IMAGE_1_HEIGHT - cy - 1) / DILATION_RATE;
    const int x0 = x * BLOCK_PIXELS;
    const int cx0 = x0 * STRIDES+(STRIDES/2);
    const bool blockInterior = x0 + BLOCK_PIXELS - 1 < imageWidth &&
                               cx0 - HALF_WIDTH_CEIL * DILATION_RATE >= 0 &&
                               cx0 + (BLOCK_PIXELS - 1) * STRIDES + HALF_WIDTH_FLOOR * DILATION_RATE < SOURCE_IMAGE_1_WIDTH;

    NARROW_VEC acc[BLOCK_PIXELS][OUTPUT_CHANNELS];
    #pragma unroll
    for (int p = 0; p < BLOCK_PIXELS; ++p) {
        #pragma unroll
        for (int o = 0; o < OUTPUT_CHANNELS; ++o) acc[p][o] = (NARROW_VEC)(0.0f);
    }
    for (int dy = dyLow; dy <= dyHigh; ++dy) {
        __global const float* row = data + (cy + dy * DILATION_RATE) * SOURCE_IMAGE_1_WIDTH * INPUT_CHANNELS_1;
        #pragma unroll
        for (int dx = -HALF_WIDTH_CEIL; dx <= HALF_WIDTH_FLOOR; ++dx) {
            __global const float* w = weights + ((dy + HALF_HEIGHT_CEIL) * FILTER_WIDTH + dx + HALF_WIDTH_CEIL) * INPUT_CHANNELS_1 * OUTPUT_CHANNELS;
            for (int cv = 0; cv < INPUT_CHANNELS_1 / NARROW_VW; ++cv) {
                NARROW_VEC wv[OUTPUT_CHANNELS];
                #pragma unroll
                for (int o = 0; o < OUTPUT_CHANNELS; ++o) {
                    float lanes[NARROW_VW];
                    #pragma unroll
                    for (int k = 0; k < NARROW_VW; ++k) lanes[k] = w[(cv * NARROW_VW + k) * OUTPUT_CHANNELS + o];
                    wv[o] = NARROW_VLOAD(0, lanes);
                }
                if (blockInterior) {
                    #pragma unroll
                    for (int p = 0; p < BLOCK_PIXELS; ++p) {
                        const NARROW_VEC v = NARROW_VLOAD(cv, row + (cx0 + p * STRIDES + dx * DILATION_RATE) * INPUT_CHANNELS_1);
                        #pragma unroll
                        for (int o = 0; o < OUTPUT_CHANNELS; ++o) acc[p][o] = fma(v, wv[o], acc[p][o]);
                    }
                } else {
                    for (int p = 0; p < BLOCK_PIXELS; ++p) {
                        const int px = cx0 + p * STRIDES + dx * DILATION_RATE;
                        if (px < 0 || px >= SOURCE_IMAGE_1_WIDTH) continue;
                        const NARROW_VEC v = NARROW_VLOAD(cv, row + px * INPUT_CHANNELS_1);
                        for (int o = 0; o < OUTPUT_CHANNELS; ++o) acc[p][o] = fma(v, wv[o], acc[p][o]);
                    }
                }
            }
        }
    }
    for (int p = 0; p < BLOCK_PIXELS && x0 + p < imageWidth; ++p) {
        __global float* outPixel = destination + (x0 + p + y * imageWidth) * OUTPUT_CHANNELS;
        for (int o = 0; o < OUTPUT_CHANNELS; ++o) outPixel[o] = ACTIVATION(biases[o] + NARROW_SUM(acc[p][o]));
    }
}
#undef NARROW_VW
#undef NARROW_VEC
#undef NARROW_VLOAD
#undef NARROW_SUM
