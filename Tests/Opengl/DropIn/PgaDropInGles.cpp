// libGLESv2.so.2 of the drop-in: the OpenGL ES entry points live in its libEGL.so.1, which this one needs.
