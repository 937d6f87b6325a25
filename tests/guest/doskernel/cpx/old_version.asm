%define OLD_VERSION
%include "doskernel/cpx/standin.inc"
