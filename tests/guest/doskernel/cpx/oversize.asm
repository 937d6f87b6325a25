%define OVERSIZE
%include "doskernel/cpx/standin.inc"
