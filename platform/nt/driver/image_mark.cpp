// Compiled into every driver image by tarn_add_driver_image: the mark that
// tells the kernel which architecture the image was built for. The kernel
// reads it before it calls DriverEntry and refuses an image of the other
// architecture, as the loader of a real system refuses a foreign PE image.
#ifndef TARN_IMAGE_MACHINE
#error "TARN_IMAGE_MACHINE must name the image's machine type"
#endif

extern "C" __attribute__((visibility("default"), used)) const unsigned short TarnImageMachine = TARN_IMAGE_MACHINE;
