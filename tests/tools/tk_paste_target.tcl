# A Tk program to paste into: one text widget. Every change of its text is written whole to the
# file named by the first argument (through a temporary file and a rename, so a reader never sees
# half of it), and "ready 0x<window id>" names the program's main window once it is shown; the
# window manager manages its parent, Tk's wrapper.
set output [lindex $argv 0]
wm title . "Tk paste target"
text .text -width 40 -height 10
pack .text
focus .text

proc save {} {
  global output
  set file [open $output.tmp w]
  fconfigure $file -encoding utf-8 -translation lf
  puts -nonewline $file [.text get 1.0 {end - 1 char}]
  close $file
  file rename -force $output.tmp $output
  .text edit modified 0
}
bind .text <<Modified>> { if {[.text edit modified]} save }

update
puts "ready [winfo id .]"
flush stdout
