# yarvo helper script for Windows helpers
