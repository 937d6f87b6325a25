; Ends resident keeping 20h paragraphs, with return code 07h.
        bits 16
        org  0x100
        mov  ax, 0x3107
        mov  dx, 0x20
        int  0x21
