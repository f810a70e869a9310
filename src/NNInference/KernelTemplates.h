/*
 * Declares the OpenCL C source texts of the layer kernels as constant C strings with external
 * linkage. NNLayer::loadKernel picks one by layer type, loadKernelFromString appends it to the
 * layer's source and names its kernel, and applyMacros fills in the layer constants before the
 * program is built.
 */
#pragma once
// The OpenCL C templates of the layer kernels, embedded from kernels/*.cl at
// build time. Each defines one kernel named KERNEL_NAME (kernel_activations
// holds the shared helper functions instead) and refers to layer constants
// only through the macro words that NNLayer::applyMacros replaces.

extern const char* const kernel_activation_clip;
extern const char* const kernel_activation_elu;
extern const char* const kernel_activation_exp;
extern const char* const kernel_activation_leakyrelu1;
extern const char* const kernel_activation_leakyrelu3;
extern const char* const kernel_activation_log;
extern const char* const kernel_activation_relu;
extern const char* const kernel_activations;
extern const char* const kernel_add;
extern const char* const kernel_average_pooling;
extern const char* const kernel_average_pooling_3x3strides1;
extern const char* const kernel_average_pooling_strides1;
extern const char* const kernel_bilateral_filter;
extern const char* const kernel_concatenate2;
extern const char* const kernel_concatenate3;
// convolutionTemplate chooses this one for fewer than 4 output channels when the input channel
// count is a multiple of 4.
extern const char* const kernel_conv2d_narrow;
// The general convolution template, run with 8, 4 or 0 block pixels depending on the output
// channels.
extern const char* const kernel_conv2dt;
extern const char* const kernel_copy;
extern const char* const kernel_dense;
extern const char* const kernel_depth_wise_conv;
extern const char* const kernel_global_average_pooling2d;
extern const char* const kernel_global_max_pooling;
// Group normalisation compiles this twice, once with SUM defined and once with SQUARE.
extern const char* const kernel_groupnorm;
// Compiled with AVERAGE or DEVIATION defined for the two reduction steps of group normalisation.
extern const char* const kernel_groupnorm_step2;
extern const char* const kernel_iir_blur_horizontal;
extern const char* const kernel_iir_blur_vertical;
extern const char* const kernel_linear_axplusb;
// Group normalisation also builds this one, with PLUS or MULTIPLY defined.
extern const char* const kernel_matmul;
extern const char* const kernel_matrix_vector;
extern const char* const kernel_max_pooling;
extern const char* const kernel_median_filter;
extern const char* const kernel_mix2;
extern const char* const kernel_mult;
extern const char* const kernel_point_wise_conv;
extern const char* const kernel_rgb2yuv;
extern const char* const kernel_saturation;
extern const char* const kernel_separableconv;
extern const char* const kernel_split;
extern const char* const kernel_subtract;
extern const char* const kernel_tile;
extern const char* const kernel_transpose;
extern const char* const kernel_upsampling2d;
extern const char* const kernel_upsamplingbilinear2d;
extern const char* const kernel_yuv2rgb;
