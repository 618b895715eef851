#!/usr/bin/env bash
# Checks the relative links of the README and docs/: every file or directory a link
# names exists, and every #anchor names a heading of its page (GitHub's anchors:
# lower case, punctuation dropped, spaces as hyphens, -1, -2 for repeats). Links to
# other sites are not followed. Exit status 1 and one line per broken link otherwise.
# Usage: scripts/check-links.sh [FILE.md...]   (default: README.md and docs/**/*.md)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
    set -- README.md $(find docs -name '*.md' | sort)
fi
exec perl -e '
use strict; use warnings;
use File::Basename qw(dirname);
my %anchors;
sub anchors_of {
    my ($file) = @_;
    return $anchors{$file} if $anchors{$file};
    my (%seen, %set);
    open my $fh, "<", $file or return {};
    my $fence = 0;
    while (<$fh>) {
        $fence = !$fence if /^\s*```/;
        next if $fence || !/^#{1,6}\s+(.*?)\s*#*\s*$/;
        (my $slug = lc $1) =~ s/[^\p{L}\p{N} _-]//g;
        $slug =~ s/ /-/g;
        my $n = $seen{$slug}++;
        $set{$n ? "$slug-$n" : $slug} = 1;
    }
    return $anchors{$file} = \%set;
}
my ($links, $broken) = (0, 0);
for my $file (@ARGV) {
    open my $fh, "<", $file or die "$file: $!\n";
    my $fence = 0;
    while (my $line = <$fh>) {
        if ($line =~ /^\s*```/) { $fence = !$fence; next }
        next if $fence;
        $line =~ s/`[^`]*`//g;    # code spans hold no links
        while ($line =~ /\]\(([^)\s]+)\)/g) {
            my $target = $1;
            next if $target =~ m{^[a-z][a-z0-9+.-]*:}i;    # https:, mailto:
            $links++;
            my ($path, $anchor) = split /#/, $target, 2;
            my $dest = $path eq "" ? $file : dirname($file) . "/$path";
            my $why;
            if (!-e $dest) {
                $why = "no such file";
            } elsif (defined $anchor && $dest =~ /\.md$/ && !anchors_of($dest)->{$anchor}) {
                $why = "no heading for #$anchor";
            }
            next unless $why;
            print "$file:$.: ($target) $why\n";
            $broken++;
        }
    }
}
print "$links relative links, $broken broken\n";
exit($broken || !$links ? 1 : 0);
' "$@"
